// What ktvad_load makes of the file behind a model path: only a regular file
// is read, in one read, and the engine is given exactly the bytes checked.
#include "model_builder.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#endif

#if defined(__linux__)
#include <atomic>
#include <thread>
#endif

using namespace ktvad_test;

namespace {

class ModelFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(model_path().empty()) << "KTVAD_TEST_MODEL is not set"; }
    void TearDown() override { ktvad_unload(); }

    std::string path(const std::string & name) const { return dir_.file(name); }

    std::string write(const std::string & name, const std::vector<uint8_t> & bytes) const {
        return dir_.write(name, bytes);
    }

    static void expect_refused(const std::string & p) {
        EXPECT_EQ(ktvad_load(p.c_str()), -1) << p;
        EXPECT_EQ(std::string(ktvad_last_error()), "failed to load VAD model: " + p);
    }

    // A folder of its own for each test, removed with all in it. No process
    // id: a death test's child makes the same files again, and the parent
    // removes them.
    const temp_dir dir_{std::string("ktvad_model_file_") +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(ModelFile, NonFiniteWeightsAreRefused) {
    const std::vector<uint8_t> model = read_file(model_path());
    const struct {
        const char * tensor;
        std::vector<uint8_t> value;   // little-endian, written over the first element
        bool loads;
    } cases[] = {
        {"_model.decoder.rnn.weight_ih", {0x00, 0x00, 0xC0, 0x7F}, false},    // f32 NaN
        {"_model.decoder.rnn.bias_hh", {0x00, 0x00, 0x80, 0x7F}, false},      // f32 +inf
        {"_model.decoder.decoder.2.bias", {0x00, 0x00, 0x80, 0xFF}, false},   // f32 -inf
        {"_model.encoder.0.reparam_conv.weight", {0x00, 0x7E}, false},        // f16 NaN
        {"_model.stft.forward_basis_buffer", {0x00, 0xFC}, false},            // f16 -inf
        {"_model.decoder.rnn.weight_ih", {0xFF, 0xFF, 0x7F, 0x7F}, true},     // f32 max
        {"_model.encoder.0.reparam_conv.weight", {0xFF, 0x7B}, true},         // f16 max
    };
    int n = 0;
    for (const auto & c : cases) {
        std::vector<uint8_t> changed = model;
        const size_t at = tensor_data_offset(model, c.tensor);
        ASSERT_NE(at, SIZE_MAX) << "no tensor " << c.tensor;
        std::copy(c.value.begin(), c.value.end(), changed.begin() + (long)at);
        const std::string p = write("changed" + std::to_string(n++) + ".bin", changed);
        if (c.loads) {
            EXPECT_EQ(ktvad_load(p.c_str()), 0) << c.tensor << ": " << ktvad_last_error();
        } else {
            expect_refused(p);
        }
    }
}

TEST_F(ModelFile, ADirectoryIsRefused) {
    expect_refused(dir_.path());
}

#if !defined(_WIN32)
// Each case runs in a child that an alarm ends, so a call that blocks fails
// the test instead of hanging the suite.
#define EXPECT_RETURNS_WITHIN_SECONDS(seconds, statement)      \
    EXPECT_EXIT(                                               \
        {                                                      \
            alarm(seconds);                                    \
            statement;                                         \
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0); \
        },                                                     \
        ::testing::ExitedWithCode(0), "")

TEST_F(ModelFile, AFifoIsRefusedWithoutWaitingForAWriter) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string fifo = path("model.fifo");
    std::remove(fifo.c_str());   // a death test's child runs this again
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_RETURNS_WITHIN_SECONDS(5, expect_refused(fifo));
}

TEST_F(ModelFile, ADeviceIsRefused) {
    expect_refused("/dev/zero");
}
#endif

#if defined(__linux__)
// A model swapped on disk while loads run: whatever each load read is what the
// engine parses, so every load either succeeds or fails cleanly. Reading the
// file twice would let the engine see the cut file and abort the process.
TEST_F(ModelFile, ASwapDuringLoadsNeverReachesTheEngine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<uint8_t> model = read_file(model_path());
    const std::string good = write("good.bin", model);
    const std::string cut = write("cut.bin", std::vector<uint8_t>(model.begin(), model.begin() + 50));
    const std::string link_path = path("next.bin");
    const std::string target = path("model.bin");
    std::remove(target.c_str());   // a death test's child runs this again
    ASSERT_EQ(link(good.c_str(), target.c_str()), 0);
    EXPECT_RETURNS_WITHIN_SECONDS(60, {
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            for (unsigned i = 0; !stop.load(); ++i) {
                unlink(link_path.c_str());
                if (link(i % 2 ? cut.c_str() : good.c_str(), link_path.c_str()) == 0) {
                    rename(link_path.c_str(), target.c_str());   // atomic replacement
                }
            }
        });
        int loaded = 0;
        int refused = 0;
        // At least 150 loads, and on until both kinds were seen: on a busy
        // machine the swapper can sit preempted through many quick loads.
        for (int i = 0; i < 150 || ((loaded == 0 || refused == 0) && i < 20000); ++i) {
            if (ktvad_load(target.c_str()) == 0) {
                ++loaded;
            } else {
                ++refused;
                EXPECT_EQ(std::string(ktvad_last_error()), "failed to load VAD model: " + target);
            }
        }
        stop.store(true);
        swapper.join();
        EXPECT_GT(loaded, 0);
        EXPECT_GT(refused, 0);
    });
}
#endif

#if defined(_WIN32)
// Names outside the ANSI code page reach the library as UTF-8: that is what
// Python's os.fsencode gives on Windows and what a .NET host passes with
// Encoding.UTF8. Names inside it still work as ANSI bytes.
TEST_F(ModelFile, Utf8PathsOpenWhereTheAnsiCodePageCannot) {
    ASSERT_EQ(GetACP(), 1252u) << "run with the ANSI code page 1252 (under wine: LC_ALL=C.UTF-8)";
    const std::vector<uint8_t> model = read_file(model_path());
    const std::vector<uint8_t> silence = [] {
        // clang-format off
        std::vector<uint8_t> wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                    16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3E, 0, 0, 0, 0x7D, 0, 0,
                                    2, 0, 16, 0, 'd', 'a', 't', 'a', 0x80, 0x3E, 0, 0};
        // clang-format on
        wav.resize(wav.size() + 16000, 0);   // half a second of silence
        return wav;
    }();
    // Written through the wide API; the library is given the names as bytes.
    auto write_wide = [&](const std::wstring & name, const std::vector<uint8_t> & bytes) {
        const std::wstring dir(dir_.path().begin(), dir_.path().end());
        FILE * f = _wfopen((dir + L"\\" + name).c_str(), L"wb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        fclose(f);
    };
    const struct {
        const wchar_t * name;
        const char * bytes;   // as the host passes them
        bool narrow_opens;    // whether fopen alone opens them
    } names[] = {
        {L"\u0437\u0432\u0443\u043A.wav", "\xD0\xB7\xD0\xB2\xD1\x83\xD0\xBA.wav", false},   // Cyrillic, UTF-8
        {L"\u97F3\u58F0.wav", "\xE9\x9F\xB3\xE5\xA3\xB0.wav", false},                       // CJK, UTF-8
        {L"\u00E9t\u00E9.wav", "\xC3\xA9t\xC3\xA9.wav", false},                             // ANSI name, UTF-8
        {L"\u00E9t\u00E9.wav", "\xE9t\xE9.wav", true},                                      // ANSI name, ANSI
        {L"\u043C\u043E\u0434\u0435\u043B\u044C.bin", "\xD0\xBC\xD0\xBE\xD0\xB4\xD0\xB5\xD0\xBB\xD1\x8C.bin", false},
    };
    for (const auto & n : names) {
        const bool is_model = std::wstring(n.name).find(L".bin") != std::wstring::npos;
        write_wide(n.name, is_model ? model : silence);
        const std::string path = dir_.path() + "\\" + n.bytes;
        FILE * narrow = fopen(path.c_str(), "rb");
        EXPECT_EQ(narrow != nullptr, n.narrow_opens) << n.bytes;
        if (narrow != nullptr) {
            fclose(narrow);
        }
        if (is_model) {
            EXPECT_EQ(ktvad_load(path.c_str()), 0) << ktvad_last_error();
        } else {
            ASSERT_EQ(ktvad_load(model_path().c_str()), 0) << ktvad_last_error();
            document d(ktvad_segments_file(path.c_str()));
            EXPECT_EQ(text_of(d), "{\"segments\":[]}") << n.bytes;
        }
    }
}
#endif

}   // namespace
