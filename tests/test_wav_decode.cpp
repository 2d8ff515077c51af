// wav_decode over WAV images built in memory: the chunk walk, the checks in
// their order, and the sample conversion.
#include "ktvad_internal.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

using namespace ktvad;
using namespace ktvad_test;

namespace {

// Outcome of one decode, holding its own copy of the samples so that it outlives the block they
// came from. After a refusal samples stays empty, and after a success message does.
struct decoded {
    bool ok = false;
    std::string message;
    std::vector<float> samples;
};

// Decodes a copy of image in a block from blocks. The heap's is an exact-size
// copy, so a sanitizer sees any read past the end; wav_decode takes it over.
decoded decode(const bytes_t & image, const block_allocator & blocks = k_heap_blocks) {
    // An empty image still gets a block of one byte, so the allocator is not asked for zero bytes;
    // wav_decode is told the true size, 0.
    uint8_t * copy = static_cast<uint8_t *>(blocks.allocate(image.size() + (image.empty() ? 1 : 0)));
    if (copy == nullptr) {
        ADD_FAILURE() << "no block for " << image.size() << " bytes";
        return {};
    }
    // data() of an empty vector may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!image.empty()) {
        std::memcpy(copy, image.data(), image.size());
    }
    char message[k_wav_message_capacity];
    // The filler makes a message that wav_decode failed to write show up as a run of x in the
    // comparison, and the terminator keeps that read inside the array.
    std::memset(message, 'x', sizeof message);
    message[sizeof message - 1] = '\0';
    static float sentinel;
    // None of these values is acceptable after a refusal, which must leave null, 0 and null, so an
    // output that was not touched fails the checks below.
    wav_samples out = {&sentinel, -1, &sentinel};   // must be overwritten
    decoded result;
    // From here on copy must not be used or released. On success the block to release is
    // out.block, through the same allocator; on a refusal there is nothing left for the caller to
    // release.
    result.ok = wav_decode(copy, image.size(), blocks, &out, message);   // consumes copy
    if (result.ok) {
        // The samples lie inside the block, aligned for float.
        EXPECT_GE((const void *)out.samples, out.block);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(out.samples) % alignof(float), 0u);
        // The samples point into the block, so they are copied out before it is released.
        result.samples.assign(out.samples, out.samples + out.n_samples);
        blocks.release(out.block);
    } else {
        EXPECT_EQ(out.samples, nullptr);
        EXPECT_EQ(out.n_samples, 0);
        EXPECT_EQ(out.block, nullptr);
        result.message = message;
    }
    return result;
}

// Eight bytes of 16-bit data. Several refusal cases put them under a format they do not fit, which
// is harmless because the format is refused before any sample is converted.
const bytes_t k_four_samples = pcm16_bytes({100, -200, 300, -400});

// Filler for places where the length matters and the content does not.
bytes_t junk(size_t n) {
    return bytes_t(n, 0xAB);
}

// Cuts a chunk body or a whole image short; n must not exceed b.size().
bytes_t first_bytes(const bytes_t & b, size_t n) {
    return bytes_t(b.begin(), b.begin() + n);
}

// Each image carries the same four samples, so one expectation serves the whole table. The fmt
// chunks meant to be replaced, ignored or skipped describe stereo at another rate, so using one by
// mistake would end in a refusal instead of passing unnoticed.
TEST(WavDecode, ChunkLayoutsThatDecode) {
    const struct {
        const char * name;
        bytes_t image;
    } cases[] = {
        {"canonical", pcm16_wav({100, -200, 300, -400})},
        {"LIST and an odd chunk with its pad byte before fmt",
         wav_builder()
             .chunk("LIST", junk(26))
             .chunk("odd ", junk(5))
             .fmt(1, 1, 16000, 16)
             .data(k_four_samples)
             .bytes()},
        {"a later fmt replaces an earlier one",
         wav_builder().fmt(1, 2, 44100, 24).fmt(1, 1, 16000, 16).data(k_four_samples).bytes()},
        {"a fmt after data is ignored",
         wav_builder().fmt(1, 1, 16000, 16).data(k_four_samples).fmt(1, 2, 8000, 8).bytes()},
        {"a fmt of 14 bytes is skipped",
         wav_builder()
             .fmt(1, 1, 16000, 16)
             .chunk("fmt ", first_bytes(fmt_body(1, 2, 44100, 24), 14))
             .data(k_four_samples)
             .bytes()},
        {"a fmt of 18 bytes (with cbSize)",
         wav_builder()
             .chunk("fmt ",
                    [] {
                        // Two zero bytes after the 16 standard ones are a cbSize of 0, meaning
                        // that no extension follows.
                        bytes_t b = fmt_body(1, 1, 16000, 16);
                        b.push_back(0);
                        b.push_back(0);
                        return b;
                    }())
             .data(k_four_samples)
             .bytes()},
        {"a trailing chunk after data, cut short",
         [] {
             // The last chunk claims 1000 bytes and has none. The file still decodes, because the
             // data chunk before it is complete.
             bytes_t b = wav_builder().fmt(1, 1, 16000, 16).data(k_four_samples).bytes();
             put_tag(b, "LIST");
             put_u32(b, 1000);
             return b;
         }()},
        {"the RIFF size is not used",
         [] {
             bytes_t b = pcm16_wav({100, -200, 300, -400});
             // Bytes 4 to 7 hold the RIFF size. With the largest possible value there, a decoder
             // that relied on it would look far past the end of the image.
             b[4] = b[5] = b[6] = b[7] = 0xFF;
             return b;
         }()},
    };
    for (const auto & c : cases) {
        const decoded d = decode(c.image);
        ASSERT_TRUE(d.ok) << c.name << ": " << d.message;
        EXPECT_EQ(d.samples, (std::vector<float>{100 / 32768.0f, -200 / 32768.0f, 300 / 32768.0f, -400 / 32768.0f}))
            << c.name;
    }
}

// Messages are compared in full, so rewording one in the decoder means changing it here too. The
// cases with two faults fix the order of the checks: truncated data, channels, sample rate,
// format, and empty data last. A file whose data chunk comes before a usable fmt is reported as
// having 0 channels, since the walk stops at the data.
TEST(WavDecode, FaultsAndTheirMessages) {
    const char * not_wav = "not a RIFF/WAVE file";
    const char * no_data = "no data chunk in wav";
    const char * truncated = "truncated wav data chunk";
    const char * empty = "empty wav data";
    const bytes_t valid = pcm16_wav({1, 2});
    // Overwrites four bytes of a valid image: offset 0 is the RIFF mark and offset 8 the WAVE
    // mark. The tag must have at least four characters.
    auto with = [&](size_t at, const char * tag) {
        bytes_t b = valid;
        std::memcpy(&b[at], tag, 4);
        return b;
    };
    const struct {
        const char * name;
        bytes_t image;
        std::string message;
    } cases[] = {
        {"empty", {}, not_wav},
        {"43 bytes with the marks", first_bytes(pcm16_wav({}), 43), not_wav},
        {"RIFX", with(0, "RIFX"), not_wav},
        {"RF64", with(0, "RF64"), not_wav},
        {"AVI ", with(8, "AVI "), not_wav},
        {"data before fmt", wav_builder().data(k_four_samples).fmt(1, 1, 16000, 16).bytes(),
         "expected mono wav, got 0 channels (convert with ffmpeg first)"},
        {"only a fmt of 14 bytes",
         wav_builder().chunk("fmt ", first_bytes(fmt_body(1, 1, 16000, 16), 14)).data(k_four_samples).bytes(),
         "expected mono wav, got 0 channels (convert with ffmpeg first)"},
        {"stereo", simple_wav(1, 2, 16000, 16, k_four_samples),
         "expected mono wav, got 2 channels (convert with ffmpeg first)"},
        {"44100 Hz", simple_wav(1, 1, 44100, 16, k_four_samples),
         "expected 16000 Hz wav, got 44100 Hz (resample with ffmpeg first)"},
        {"24-bit PCM", simple_wav(1, 1, 16000, 24, junk(6)),
         "unsupported wav format (fmt=1 bits=24); need PCM16 mono 16 kHz"},
        {"32-bit PCM", simple_wav(1, 1, 16000, 32, junk(8)),
         "unsupported wav format (fmt=1 bits=32); need PCM16 mono 16 kHz"},
        {"16-bit float", simple_wav(3, 1, 16000, 16, junk(8)),
         "unsupported wav format (fmt=3 bits=16); need PCM16 mono 16 kHz"},
        {"extensible", simple_wav(65534, 1, 16000, 16, k_four_samples),
         "unsupported wav format (fmt=65534 bits=16); need PCM16 mono 16 kHz"},
        {"data size 0", simple_wav(1, 1, 16000, 16, {}), empty},
        {"16-bit data of 1 byte", simple_wav(1, 1, 16000, 16, junk(1)), empty},
        {"float data of 3 bytes", simple_wav(3, 1, 16000, 32, junk(3)), empty},
        {"data size past the end", wav_builder().fmt(1, 1, 16000, 16).chunk_sized("data", 9, k_four_samples).bytes(),
         truncated},
        // Only 0xFFFFFFFF means "to the end of the file".
        {"data size 0xFFFFFFFE",
         wav_builder().fmt(1, 1, 16000, 16).chunk_sized("data", 0xFFFFFFFEu, k_four_samples).bytes(), truncated},
        {"data size 0x7FFFFFFF",
         wav_builder().fmt(1, 1, 16000, 16).chunk_sized("data", 0x7FFFFFFFu, k_four_samples).bytes(), truncated},
        {"no data chunk", wav_builder().fmt(1, 1, 16000, 16).chunk("LIST", junk(20)).bytes(), no_data},
        {"data as the last 4 bytes, no size field",
         [] {
             // The empty LIST chunk brings the image to 12 + 24 + 8 = 44 bytes before the tag is
             // added. Without it the file would be 40 bytes long and be refused as not a RIFF/WAVE
             // file, so the missing size field would not be reached.
             bytes_t b = wav_builder().fmt(1, 1, 16000, 16).chunk("LIST", {}).bytes();
             put_tag(b, "data");
             return b;
         }(),
         no_data},
        {"a chunk size of 0xFFFFFFFF does not wrap the walk",
         wav_builder().chunk_sized("JUNK", 0xFFFFFFFFu, {}).fmt(1, 1, 16000, 16).data(k_four_samples).bytes(), no_data},
        // The first fault wins.
        {"truncated and stereo", wav_builder().fmt(1, 2, 16000, 16).chunk_sized("data", 100, k_four_samples).bytes(),
         truncated},
        {"stereo at 44100 Hz", simple_wav(1, 2, 44100, 16, k_four_samples),
         "expected mono wav, got 2 channels (convert with ffmpeg first)"},
        {"44100 Hz and 24-bit", simple_wav(1, 1, 44100, 24, k_four_samples),
         "expected 16000 Hz wav, got 44100 Hz (resample with ffmpeg first)"},
        {"24-bit and empty", simple_wav(1, 1, 16000, 24, {}),
         "unsupported wav format (fmt=1 bits=24); need PCM16 mono 16 kHz"},
    };
    for (const auto & c : cases) {
        const decoded d = decode(c.image);
        EXPECT_FALSE(d.ok) << c.name;
        EXPECT_EQ(d.message, c.message) << c.name;
    }
}

// WAVE_FORMAT_EXTENSIBLE is read as its SubFormat when that is 16-bit PCM or
// Float samples are used where they lie when aligned for float; at an offset
// of 2 mod 4 (after an 18-byte fmt, as many writers make it) they are moved.
TEST(WavDecode, FloatSamplesAtEitherOffset) {
    // Two of the values lie outside -1 to 1, so equality also shows that float input is not
    // clamped or scaled.
    const std::vector<float> floats = {0.25f, -1.5f, 3.0f};
    // The two extra bytes move the data from 12 + 8 + 16 + 8 = 44 to 46, which is 2 mod 4. In the
    // last case an odd chunk of 1 byte and its pad take 10 bytes and move it from 44 to 54, also 2
    // mod 4.
    bytes_t fmt18 = fmt_body(3, 1, 16000, 32);
    fmt18.push_back(0);
    fmt18.push_back(0);
    const struct {
        const char * name;
        bytes_t image;
    } cases[] = {
        {"16-byte fmt, data at 44", wav_builder().fmt(3, 1, 16000, 32).data(float_bytes(floats)).bytes()},
        {"18-byte fmt, data at 46", wav_builder().chunk("fmt ", fmt18).data(float_bytes(floats)).bytes()},
        {"odd chunk and pad, data at 54",
         wav_builder().fmt(3, 1, 16000, 32).chunk("odd ", junk(1)).data(float_bytes(floats)).bytes()},
    };
    for (const auto & c : cases) {
        const decoded d = decode(c.image);
        EXPECT_TRUE(d.ok) << c.name << ": " << d.message;
        EXPECT_EQ(d.samples, floats) << c.name;
    }
}

// 32-bit float with every bit valid; anything else keeps the code 65534.
TEST(WavDecode, ExtensibleFormatIsReadAsItsSubFormat) {
    const std::vector<float> floats = {0.25f, -1.5f};
    const std::vector<float> pcm = {100 / 32768.0f, -200 / 32768.0f, 300 / 32768.0f, -400 / 32768.0f};
    const bytes_t float_data = float_bytes(floats);
    // Takes the fmt body as raw bytes, so a case can give it any length or content.
    auto wav = [](const bytes_t & fmt, const bytes_t & data) {
        return wav_builder().chunk("fmt ", fmt).data(data).bytes();
    };
    // The message reports the format code of the fmt chunk itself, 65534, and its bits per sample,
    // not the valid bits: 12 valid bits of 16 are reported as bits=16.
    auto unsupported = [](unsigned bits) {
        return "unsupported wav format (fmt=65534 bits=" + std::to_string(bits) + "); need PCM16 mono 16 kHz";
    };
    bytes_t other_guid = extensible_fmt_body(1, 16, 16);
    // Byte 39 is the last one of the 40-byte body and of the SubFormat GUID. The format code at
    // the front of the GUID still says PCM, so the case fails if only that code is compared.
    other_guid[39] ^= 0x01;
    // The extension needs at least 22 bytes: a cbSize of 21 or a body of 39 bytes is refused,
    // while a longer extension is accepted. The valid bits must equal the bits per sample, so 0 is
    // refused as well.
    const struct {
        const char * name;
        bytes_t image;
        std::vector<float> samples;   // empty: refused with message
        std::string message;
    } cases[] = {
        {"float, as ffmpeg -c:a pcm_f32le writes it", wav(extensible_fmt_body(3, 32, 32), float_data), floats, ""},
        {"PCM 16", wav(extensible_fmt_body(1, 16, 16), k_four_samples), pcm, ""},
        {"float with a longer extension", wav(extensible_fmt_body(3, 32, 32, 30), float_data), floats, ""},
        {"PCM 24", wav(extensible_fmt_body(1, 24, 24), junk(6)), {}, unsupported(24)},
        {"PCM 32", wav(extensible_fmt_body(1, 32, 32), junk(8)), {}, unsupported(32)},
        {"float 16", wav(extensible_fmt_body(3, 16, 16), k_four_samples), {}, unsupported(16)},
        {"float 64", wav(extensible_fmt_body(3, 64, 64), junk(16)), {}, unsupported(64)},
        {"12 valid bits of 16", wav(extensible_fmt_body(1, 16, 12), k_four_samples), {}, unsupported(16)},
        {"24 valid bits of 32", wav(extensible_fmt_body(3, 32, 24), float_data), {}, unsupported(32)},
        {"valid bits 0", wav(extensible_fmt_body(1, 16, 0), k_four_samples), {}, unsupported(16)},
        {"A-law SubFormat", wav(extensible_fmt_body(6, 16, 16), k_four_samples), {}, unsupported(16)},
        {"another GUID with the PCM code", wav(other_guid, k_four_samples), {}, unsupported(16)},
        {"cbSize 21", wav(extensible_fmt_body(1, 16, 16, 21), k_four_samples), {}, unsupported(16)},
        {"body of 39 bytes", wav(first_bytes(extensible_fmt_body(1, 16, 16), 39), k_four_samples), {}, unsupported(16)},
        {"stereo is still refused first",
         [] {
             bytes_t fmt = extensible_fmt_body(1, 16, 16);
             // Byte 2 is the low byte of the channel count. The expected message shows that the
             // channel check also comes first for an extensible file.
             fmt[2] = 2;
             return wav_builder().chunk("fmt ", fmt).data(k_four_samples).bytes();
         }(),
         {},
         "expected mono wav, got 2 channels (convert with ffmpeg first)"},
    };
    for (const auto & c : cases) {
        const decoded d = decode(c.image);
        // Whether a case should decode is read from its samples, so a case that decodes to no
        // samples cannot be written in this table.
        EXPECT_EQ(d.ok, !c.samples.empty()) << c.name << ": " << d.message;
        EXPECT_EQ(d.samples, c.samples) << c.name;
        EXPECT_EQ(d.message, c.message) << c.name;
    }
}

TEST(WavDecode, FmtBodyCutByTheEndIsNotRead) {
    // A fmt chunk at 36 whose 16-byte body holds only 8 bytes before the end:
    // its fields are not taken and its size carries the walk past the end.
    bytes_t b = wav_builder().chunk("LIST", junk(16)).bytes();
    // The header is written by hand so that it can promise 16 bytes while only 8 follow.
    put_tag(b, "fmt ");
    put_u32(b, 16);
    const bytes_t part = first_bytes(fmt_body(1, 1, 16000, 16), 8);
    b.insert(b.end(), part.begin(), part.end());
    // 36 bytes before the chunk, 8 of header and 8 of body make 52. That is above the 44 bytes
    // below which a file is refused as not RIFF/WAVE, so the walk itself is what gets tested.
    ASSERT_EQ(b.size(), 52u);
    EXPECT_EQ(decode(b).message, "no data chunk in wav");
}

// A data size of 0xFFFFFFFF, as ffmpeg leaves it when it writes to a pipe:
// the samples run to the end of the file, whole samples only.
TEST(WavDecode, DataSizeUnknownRunsToTheEnd) {
    const bytes_t two_floats = float_bytes({0.25f, -0.5f});
    // chunk_sized writes the declared size independently of the bytes that follow, which is how
    // the header can say 0xFFFFFFFF over a short body.
    auto streamed = [](uint16_t format, uint16_t bits, const bytes_t & data) {
        return wav_builder().fmt(format, 1, 16000, bits).chunk_sized("data", 0xFFFFFFFFu, data).bytes();
    };
    // Takes b by value, so the shared sample bytes stay unchanged. Three bytes after two floats
    // make 11, and 11 / 4 still gives 2 samples.
    auto plus = [](bytes_t b, size_t n) {
        b.insert(b.end(), n, 0xAB);
        return b;
    };
    const struct {
        const char * name;
        bytes_t image;
        std::vector<float> samples;   // empty: refused as empty data
    } cases[] = {
        {"16-bit", streamed(1, 16, k_four_samples), {100 / 32768.0f, -200 / 32768.0f, 300 / 32768.0f, -400 / 32768.0f}},
        {"16-bit and a trailing byte",
         streamed(1, 16, plus(k_four_samples, 1)),
         {100 / 32768.0f, -200 / 32768.0f, 300 / 32768.0f, -400 / 32768.0f}},
        {"float", streamed(3, 32, two_floats), {0.25f, -0.5f}},
        {"float and 3 trailing bytes", streamed(3, 32, plus(two_floats, 3)), {0.25f, -0.5f}},
        {"extensible float, as ffmpeg writes it",
         wav_builder()
             .chunk("fmt ", extensible_fmt_body(3, 32, 32))
             .chunk_sized("data", 0xFFFFFFFFu, two_floats)
             .bytes(),
         {0.25f, -0.5f}},
        {"a LIST chunk before data",
         wav_builder()
             .fmt(1, 1, 16000, 16)
             .chunk("LIST", junk(26))
             .chunk_sized("data", 0xFFFFFFFFu, pcm16_bytes({7}))
             .bytes(),
         {7 / 32768.0f}},
        {"16-bit, nothing after the header", streamed(1, 16, {}), {}},
        {"16-bit, one byte", streamed(1, 16, junk(1)), {}},
        {"float, three bytes", streamed(3, 32, junk(3)), {}},
    };
    for (const auto & c : cases) {
        const decoded d = decode(c.image);
        // With fewer bytes than one sample the count rounds down to 0, and the file is refused
        // with the same message as a data chunk of declared size 0.
        if (c.samples.empty()) {
            EXPECT_FALSE(d.ok) << c.name;
            EXPECT_EQ(d.message, "empty wav data") << c.name;
        } else {
            ASSERT_TRUE(d.ok) << c.name << ": " << d.message;
            EXPECT_EQ(d.samples, c.samples) << c.name;
        }
    }
}

// The divisor is a power of two, so each quotient is exact in float and can be compared with ==.
// The range is not symmetric: -32768 gives exactly -1, while 32767 gives 32767 / 32768, just below
// 1.
TEST(WavDecode, SixteenBitSamplesAreValueOver32768) {
    const decoded d = decode(pcm16_wav({-32768, -1, 0, 1, 32767}));
    ASSERT_TRUE(d.ok) << d.message;
    const std::vector<float> expected = {-1.0f, -0x1p-15f, 0.0f, 0x1p-15f, 0.999969482421875f};
    EXPECT_EQ(d.samples, expected);
}

// 16-bit samples are widened in the block that holds them. Every int16 value
// once, and lengths that put the last runs of the widening at every offset,
// from the system's blocks and the heap's; the block is grown for most, but
// not when chunks after the data make the image larger than the floats.
TEST(WavDecode, SixteenBitSamplesWidenInTheirBlock) {
    std::vector<int16_t> every_value;
    // The counter is an int because an int16_t cannot pass 32767, and the loop would not end.
    for (int v = -32768; v <= 32767; ++v) {
        every_value.push_back((int16_t)v);
    }
    std::vector<int16_t> seven_pages;   // a pattern that does not repeat at any run's length
    for (int i = 0; i < 7 * 4096 + 3; ++i) {
        // The remainder lies in 0 to 65535, so subtracting 32768 lands in the int16 range. 7919 is
        // odd and so shares no factor with 65536, which makes all 28675 values distinct: a sample
        // written to the wrong place cannot match by chance.
        seven_pages.push_back((int16_t)(i * 7919 % 65536 - 32768));
    }
    bytes_t fmt18 = fmt_body(1, 1, 16000, 16);
    fmt18.push_back(0);
    fmt18.push_back(0);
    const wav_builder fmt = wav_builder().fmt(1, 1, 16000, 16);
    const struct {
        const char * name;
        std::vector<int16_t> samples;
        wav_builder head;   // the chunks before data
        // The floats of 28675 samples need 114700 bytes. A later chunk with a body of that size
        // makes the image larger than the floats, so the block is big enough already; with a body
        // of 10 bytes the image is about 57 KB and the block has to grow.
        size_t after;       // bytes of a chunk after data
    } cases[] = {
        {"one sample", {-5}, fmt, 0},
        {"two samples", {3, -4}, fmt, 0},
        {"three samples, data at 2 mod 4", {1, -2, 32767}, wav_builder().chunk("fmt ", fmt18), 0},
        {"every value", every_value, fmt, 0},
        {"every value after an odd LIST chunk", every_value, wav_builder(fmt).chunk("LIST", junk(1001)), 0},
        {"seven pages, a chunk after them larger than the floats", seven_pages, fmt, 4 * seven_pages.size()},
        {"seven pages, a short chunk after them", seven_pages, fmt, 10},
    };
    const struct {
        const char * name;
        const block_allocator & blocks;
    } allocators[] = {{"system blocks", k_system_blocks}, {"heap blocks", k_heap_blocks}};
    for (const auto & c : cases) {
        // Works on a copy, because the chunks before the data belong to a const table entry.
        wav_builder file = c.head;
        file.data(pcm16_bytes(c.samples));
        // 0 means no chunk at all after the data, not an empty one, so the samples end the file
        // apart from any padding.
        if (c.after > 0) {
            file.chunk("LIST", bytes_t(c.after, 0xCD));
        }
        const bytes_t image = file.bytes();
        std::vector<float> expected;
        for (int16_t v : c.samples) {
            expected.push_back((float)v / 32768.0f);
        }
        // The same image goes through both allocators, since growing a block depends on the
        // allocator and the samples must not.
        for (const auto & a : allocators) {
            const decoded d = decode(image, a.blocks);
            ASSERT_TRUE(d.ok) << c.name << ", " << a.name << ": " << d.message;
            EXPECT_EQ(d.samples, expected) << c.name << ", " << a.name;
        }
    }
}

// The sample count is the data size divided by the sample size, rounded down: 5 / 2 = 2, 7 / 4 = 1
// and 9 / 4 = 2. Only the count is compared, as the bytes are filler.
TEST(WavDecode, AnOddTrailingByteIsIgnored) {
    const struct {
        uint16_t format;
        uint16_t bits;
        size_t data_bytes;
        size_t samples;
    } cases[] = {{1, 16, 5, 2}, {3, 32, 7, 1}, {3, 32, 9, 2}};
    for (const auto & c : cases) {
        bytes_t data = junk(c.data_bytes);
        const decoded d = decode(simple_wav(c.format, 1, 16000, c.bits, data));
        ASSERT_TRUE(d.ok) << d.message;
        EXPECT_EQ(d.samples.size(), c.samples) << c.data_bytes << " bytes";
    }
}

// Covers values that arithmetic or a float comparison would hide: a NaN differs from itself, and
// -0 equals +0. The patterns are therefore written and compared as integers.
TEST(WavDecode, FloatSamplesAreCopiedBitForBit) {
    const uint32_t patterns[] = {
        0x7FC00000u,   // quiet NaN
        0xFFC00001u,   // negative NaN with a payload
        0x7F800001u,   // signalling NaN
        0x7F800000u,   // +inf
        0xFF800000u,   // -inf
        0x80000000u,   // -0
        0x00000001u,   // smallest subnormal
        0x3F800000u,   // 1
        0xC2C80000u,   // -100
    };
    bytes_t data;
    for (uint32_t p : patterns) {
        put_u32(data, p);
    }
    // Float samples are moved to the front of the file buffer; the data may
    // start at any even offset, and nothing around it may leak in.
    bytes_t shifted_data = data;
    // Makes the data 37 bytes long, of which 36 form the nine samples.
    shifted_data.push_back(0xEE);   // an odd trailing byte...
    // In the second layout the data starts at 12 + 10 + 24 + 8 = 54, so the floats are not aligned
    // in the file, and the chunk after them supplies foreign bytes right behind.
    const struct {
        const char * name;
        bytes_t image;
    } layouts[] = {
        {"data at 44", simple_wav(3, 1, 16000, 32, data)},
        {"data at 2 mod 4, a chunk after it",
         wav_builder()
             .chunk("LIST", junk(2))
             .fmt(3, 1, 16000, 32)
             .data(shifted_data)   // ...with its pad byte
             .chunk("LIST", junk(8))
             .bytes()},
    };
    for (const auto & layout : layouts) {
        SCOPED_TRACE(layout.name);
        const decoded d = decode(layout.image);
        ASSERT_TRUE(d.ok) << d.message;
        // Stops the test on a wrong count, because the loop below indexes patterns by the position
        // in samples.
        ASSERT_EQ(d.samples.size(), std::size(patterns));
        for (size_t i = 0; i < d.samples.size(); ++i) {
            uint32_t bits;
            // Copying the bytes is the defined way to read a float's bits; a pointer cast would
            // break the aliasing rules.
            std::memcpy(&bits, &d.samples[i], 4);
            EXPECT_EQ(bits, patterns[i]) << i;
        }
    }
}

TEST(WavDecode, EveryCutOfAValidFileIsRefusedCleanly) {
    // RIFF header, a LIST chunk, an odd chunk with its pad, fmt, data and a
    // trailing chunk: cuts land inside every part.
    wav_builder builder;
    builder.chunk("LIST", junk(10)).chunk("odd ", junk(3)).fmt(1, 1, 16000, 16);
    // size() is the offset at which the data chunk will start, 66 here, and its tag and size field
    // take 8 bytes more. It has to be read before data() is called, just as data_end has to be
    // read before the trailing chunk is added.
    const size_t data_header_end = builder.size() + 8;
    std::vector<int16_t> values;
    for (int i = 0; i < 50; ++i) {
        values.push_back((int16_t)(i * 613 - 15000));
    }
    builder.data(pcm16_bytes(values));
    const size_t data_end = builder.size();
    builder.chunk("LIST", junk(12));
    const bytes_t full = builder.bytes();

    // The bound is inclusive, so the uncut file is tested too. The parts end at 74 and 174 of 194
    // bytes: lengths 0 to 43 are no WAV file, 44 to 73 lack a complete data header, 74 to 173 have
    // data cut short, and 174 to 194 decode.
    for (size_t len = 0; len <= full.size(); ++len) {
        const decoded d = decode(bytes_t(full.begin(), full.begin() + len));
        std::string expected;
        if (len < 44) {
            expected = "not a RIFF/WAVE file";
        } else if (len < data_header_end) {
            expected = "no data chunk in wav";
        } else if (len < data_end) {
            expected = "truncated wav data chunk";
        }
        // No expected message means that the data is complete. A cut inside the trailing chunk
        // then changes nothing, and all 50 samples must be there.
        if (expected.empty()) {
            ASSERT_TRUE(d.ok) << len << ": " << d.message;
            // Must stop the test on a mismatch, since back() on an empty vector is undefined.
            ASSERT_EQ(d.samples.size(), values.size());
            EXPECT_EQ(d.samples.back(), values.back() / 32768.0f);
        } else {
            EXPECT_FALSE(d.ok) << len;
            EXPECT_EQ(d.message, expected) << len << " of " << full.size() << " bytes";
        }
    }
}

}   // namespace
