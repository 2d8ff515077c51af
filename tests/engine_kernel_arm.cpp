// The engine's host kernels (src/whisper-vad-host.cpp of the patched tree) as
// one instruction-set arm built them: this file is compiled for every x86-64
// CPU, the kernels with the arm's flags (tests/CMakeLists.txt), and it prints
// one line per kernel case, "name digest", the digest an FNV-1a hash of every
// output bit. check_engine_arm.sh holds each arm's lines to the SSE2 arm's,
// which the oldest engine copy runs. Exit 77: this CPU cannot run the arm.
//
// Usage: engine_kernel_arm   (built with KTVAD_ARM_NEEDS: the CPU features the arm needs)
#include "whisper-vad-host.h"

#include "cpu.h"

#include "ggml.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <limits>
#include <string>
#include <vector>

namespace {

const int skip_code = 77;

#define KTVAD_TEXT(x) #x
#define KTVAD_EXPANDED_TEXT(x) KTVAD_TEXT(x)
const char * const ktvad_arm_needs = KTVAD_EXPANDED_TEXT(KTVAD_ARM_NEEDS);

uint64_t digest(const float * x, size_t n) {
    uint64_t h = 14695981039346656037ull;
    const unsigned char * bytes = (const unsigned char *)x;
    for (size_t i = 0; i < n * sizeof(float); ++i) {
        h = (h ^ bytes[i]) * 1099511628211ull;
    }
    return h;
}

void print(const std::string & name, const std::vector<float> & out) {
    printf("%s %016llx\n", name.c_str(), (unsigned long long)digest(out.data(), out.size()));
}

// Deterministic values: f16 values where the kernels rely on them (w.exact),
// and f32 values with all their mantissa bits otherwise, across several
// binades and both signs.
struct values {
    uint64_t state;

    float next(bool f16) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const uint32_t r = (uint32_t)(state >> 33);
        const float x = ((float)(r & 0xFFFFFF) / 16777216.0f - 0.5f) * (float)(1 << ((r >> 24) & 7));
        return f16 ? whisper_vad_round_f16(x) : x;
    }

    std::vector<float> many(size_t n, bool f16) {
        std::vector<float> v(n);
        for (float & x : v) {
            x = next(f16);
        }
        return v;
    }
};

struct context {
    ggml_context * ctx;

    explicit context(size_t bytes) {
        ggml_init_params params = {bytes, nullptr, false};
        ctx = ggml_init(params);
        if (ctx == nullptr) {
            fprintf(stderr, "ggml_init failed\n");
            exit(1);
        }
    }
    ~context() { ggml_free(ctx); }
};

std::vector<float> contents(const ggml_tensor * t) {
    const float * p = (const float *)t->data;
    return std::vector<float>(p, p + ggml_nelements(t));
}

// The weights w [n_rows][n] laid out as whisper_vad_product reads them.
std::vector<float> transposed(const std::vector<float> & w, int64_t n, int64_t n_rows, int64_t n_rows_pad) {
    std::vector<float> wt((size_t)(n * n_rows_pad), 0.0f);
    for (int64_t r = 0; r < n_rows; ++r) {
        for (int64_t i = 0; i < n; ++i) {
            wt[(size_t)(i * n_rows_pad + r)] = w[(size_t)(r * n + i)];
        }
    }
    return wt;
}

int64_t padded(int64_t n_rows) {
    return (n_rows + WHISPER_VAD_PRODUCT_ROWS - 1) / WHISPER_VAD_PRODUCT_ROWS * WHISPER_VAD_PRODUCT_ROWS;
}

// Runs a custom op's function as ggml's threads would, each share in turn.
template <typename F>
void run_shares(int nth, F f) {
    for (int ith = 0; ith < nth; ++ith) {
        f(ith, nth);
    }
}

// The model's products and shapes like them: the STFT (f16 both sides), a
// convolution's, W_ih (f32 inputs, so each product is rounded before its
// add); column counts that leave a short last block, and thread counts that
// split the columns unevenly.
void products(values & v) {
    struct product_case {
        const char * name;
        int64_t n, n_rows, ne1, ne2;
        bool exact;
        int nth;
    };
    const product_case cases[] = {
        {"product-stft", 256, 258, 4, 3, true, 3},        {"product-conv0", 387, 128, 4, 5, true, 2},
        {"product-w-ih", 128, 512, 7, 1, false, 4},       {"product-one-column", 64, 16, 1, 1, false, 1},
        {"product-short-blocks", 96, 48, 13, 1, true, 5},
    };
    for (const product_case & pc : cases) {
        context c(64 << 20);
        const std::vector<float> w = v.many((size_t)(pc.n * pc.n_rows), true);
        const int64_t n_rows_pad = padded(pc.n_rows);
        const std::vector<float> wt = transposed(w, pc.n, pc.n_rows, n_rows_pad);
        const whisper_vad_product_weights weights = {pc.n, pc.n_rows, n_rows_pad, wt.data(), pc.exact};
        ggml_tensor * x = ggml_new_tensor_3d(c.ctx, GGML_TYPE_F32, pc.n, pc.ne1, pc.ne2);
        const std::vector<float> xs = v.many((size_t)ggml_nelements(x), pc.exact);
        memcpy(x->data, xs.data(), xs.size() * sizeof(float));
        ggml_tensor * dst = ggml_new_tensor_3d(c.ctx, GGML_TYPE_F32, n_rows_pad, pc.ne1, pc.ne2);
        dst->src[0] = x;
        run_shares(pc.nth, [&](int ith, int nth) { whisper_vad_product(dst, ith, nth, (void *)&weights); });
        print(pc.name, contents(dst));
    }
}

// The encoder's convolutions' shapes: strides 1 and 2, taps in the padding,
// outputs rounded to f16 or not.
void convolutions(values & v) {
    struct conv_case {
        const char * name;
        int64_t n_in, n_out, len, n_seq, kernel, stride, pad;
        bool round_out;
        int nth;
    };
    const conv_case cases[] = {
        {"conv-129-128-s1", 129, 128, 4, 6, 3, 1, 1, true, 3},
        {"conv-128-64-s2", 128, 64, 4, 5, 3, 2, 1, true, 2},
        {"conv-64-128-s1-unrounded", 64, 128, 1, 7, 3, 1, 1, false, 4},
    };
    for (const conv_case & cc : cases) {
        context c(64 << 20);
        const int64_t n = cc.kernel * cc.n_in;
        const std::vector<float> w = v.many((size_t)(n * cc.n_out), true);
        const std::vector<float> wt = transposed(w, n, cc.n_out, cc.n_out);
        const std::vector<float> bias = v.many((size_t)cc.n_out, false);
        const whisper_vad_conv_weights conv = {
            {n, cc.n_out, cc.n_out, wt.data(), true}, bias.data(), cc.kernel, cc.stride, cc.pad, cc.round_out};
        ggml_tensor * x = ggml_new_tensor_3d(c.ctx, GGML_TYPE_F32, cc.n_in, cc.len, cc.n_seq);
        const std::vector<float> xs = v.many((size_t)ggml_nelements(x), true);
        memcpy(x->data, xs.data(), xs.size() * sizeof(float));
        const int64_t len_out = (cc.len + 2 * cc.pad - cc.kernel) / cc.stride + 1;
        ggml_tensor * dst = ggml_new_tensor_3d(c.ctx, GGML_TYPE_F32, cc.n_out, len_out, cc.n_seq);
        dst->src[0] = x;
        run_shares(cc.nth, [&](int ith, int nth) { whisper_vad_conv(dst, ith, nth, (void *)&conv); });
        print(cc.name, contents(dst));
    }
}

// The STFT magnitude and the rounding to f16, over values that reach the
// rounding's edges: subnormal f16, the largest f16, past it, inf and NaN.
void elementwise(values & v) {
    context c(16 << 20);
    const int64_t n = 129;
    const int64_t rows = 9;
    std::vector<float> re = v.many((size_t)(n * rows), false);
    std::vector<float> im = v.many((size_t)(n * rows), false);
    const float edges[] = {0.0f,
                           -0.0f,
                           1e-8f,
                           -3e-6f,
                           6.1e-5f,
                           65504.0f,
                           65519.0f,
                           65520.0f,
                           -1e6f,
                           std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN()};
    for (size_t i = 0; i < sizeof edges / sizeof edges[0]; ++i) {
        re[i * 7] = edges[i];
        im[i * 11 + 1] = edges[i];
    }
    ggml_tensor * tre = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, n, rows);
    ggml_tensor * tim = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, n, rows);
    memcpy(tre->data, re.data(), re.size() * sizeof(float));
    memcpy(tim->data, im.data(), im.size() * sizeof(float));
    ggml_tensor * mag = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, n, rows);
    run_shares(2, [&](int ith, int nth) { whisper_vad_stft_magnitude(mag, tre, tim, ith, nth, nullptr); });
    print("stft-magnitude", contents(mag));

    ggml_tensor * rounded = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, n, rows);
    run_shares(3, [&](int ith, int nth) { whisper_vad_round_f16_op(rounded, tre, ith, nth, nullptr); });
    print("round-to-f16", contents(rounded));
}

// The LSTM step with the model's sizes, over a run of windows: the
// probabilities and the state they leave.
void lstm(values & v) {
    const int hdim = 128;
    const std::vector<float> hh_t = v.many((size_t)(hdim * 4 * hdim), false);
    const std::vector<float> hh_bias = v.many((size_t)(4 * hdim), false);
    const std::vector<float> final_w = v.many((size_t)hdim, true);
    const whisper_vad_lstm_weights w = {hdim, hh_t.data(), hh_bias.data(), final_w.data(), 0.25f};
    std::vector<float> h((size_t)hdim, 0.0f), c((size_t)hdim, 0.0f), gates((size_t)(4 * hdim));
    std::vector<double> ex((size_t)(4 * hdim));
    std::vector<float> out;
    for (int window = 0; window < 24; ++window) {
        const std::vector<float> input = v.many((size_t)(4 * hdim), false);
        out.push_back(whisper_vad_lstm_step(w, input.data(), h.data(), c.data(), gates.data(), ex.data()));
    }
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), c.begin(), c.end());
    print("lstm-step", out);
}

}   // namespace

int main() {
    // engine/cpu.h's features, joined with + (distinct bits)
    using namespace ktvad::engine_cpu;
    if (!runs(KTVAD_ARM_NEEDS)) {
        printf("this CPU lacks some of %s, which this arm needs: not run\n", ktvad_arm_needs);
        return skip_code;
    }
    values v = {20240601};
    products(v);
    convolutions(v);
    elementwise(v);
    lstm(v);
    return 0;
}
