// Segmentation of WAV files, through the shared library.
#include "test_support.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <fcntl.h>
#include <sys/resource.h>
#endif

using namespace ktvad_test;

namespace {

const char k_path_message[] = "wav_path is NULL or empty";

// The whole 16-bit jfk sample as floats.
const std::vector<float> & jfk_samples() {
    static const std::vector<float> samples = read_pcm16_wav_as_floats(jfk_wav_path());
    return samples;
}

class SegmentsFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(ktvad_load(model_path().c_str()), 0) << ktvad_last_error(); }
    static void TearDownTestSuite() { ktvad_unload(); }

    // The call gives {"error":message} and leaves message as the last error.
    static void expect_error(const char * path, const std::string & message) {
        document d(ktvad_segments_file(path));
        EXPECT_EQ(text_of(d), error_document(message)) << (path ? path : "NULL");
        EXPECT_EQ(std::string(ktvad_last_error()), message);
    }
};

// Its core: each path once, cheap enough for an emulated CPU and memcheck
// (run_core_tests.sh).
class SegmentsFileCore : public SegmentsFile {};

TEST_F(SegmentsFile, JfkSampleGivesTheKnownSegments) {
    document d(ktvad_segments_file(jfk_wav_path().c_str()));
    EXPECT_EQ(text_of(d), jfk_document);
    EXPECT_STREQ(ktvad_last_error(), "no error");
}

TEST_F(SegmentsFile, FloatWavGivesTheSameDocumentAsTheSamePcm) {
    const std::vector<float> & samples = jfk_samples();
    ASSERT_EQ(samples.size(), 176000u);
    temp_file wav("jfk_float.wav", float_wav(samples));
    document from_file(ktvad_segments_file(wav.c_str()));
    document from_pcm(ktvad_segments_pcm(samples.data(), (int)samples.size()));
    EXPECT_EQ(text_of(from_file), text_of(from_pcm));
    EXPECT_EQ(text_of(from_file), jfk_document);
}

// The engine pads the last segment past the audio when speech runs to its
// end; both entry points cut it at the duration (32000 samples: 2000 ms).
TEST_F(SegmentsFile, SegmentsEndWithinTheAudio) {
    const std::vector<float> first_2s(jfk_samples().begin(), jfk_samples().begin() + 32000);
    std::vector<int16_t> pcm16;
    for (float v : first_2s) {
        pcm16.push_back((int16_t)(v * 32768.0f));
    }
    temp_file wav("jfk_2s.wav", pcm16_wav(pcm16));
    const std::string expected = "{\"segments\":[{\"t0_ms\":320,\"t1_ms\":2000}]}";
    document from_file(ktvad_segments_file(wav.c_str()));
    EXPECT_EQ(text_of(from_file), expected);
    document from_pcm(ktvad_segments_pcm(first_2s.data(), (int)first_2s.size()));
    EXPECT_EQ(text_of(from_pcm), expected);
}

TEST_F(SegmentsFileCore, SilenceInEitherFormatGivesAnEmptyList) {
    temp_file pcm16("silence16.wav", pcm16_wav(std::vector<int16_t>(16000, 0)));
    temp_file float32("silence32.wav", float_wav(std::vector<float>(16000, 0.0f)));
    for (const temp_file * f : {&pcm16, &float32}) {
        document d(ktvad_segments_file(f->c_str()));
        EXPECT_EQ(text_of(d), "{\"segments\":[]}") << f->path();
        EXPECT_STREQ(ktvad_last_error(), "no error");
    }
}

TEST_F(SegmentsFileCore, FileAndFormatFaults) {
    temp_file empty("empty.wav");
    bytes_t header = pcm16_wav({});
    header.pop_back();
    temp_file short_header("short.wav", header);
    temp_file stereo("stereo.wav", simple_wav(1, 2, 16000, 16, pcm16_bytes({1, 2})));
    temp_file truncated("truncated.wav", wav_builder().fmt(1, 1, 16000, 16).chunk_sized("data", 100, {}).bytes());
    const std::string missing = ::testing::TempDir() + "ktvad_no_such_dir/none.wav";
    temp_dir dir(unique_name("dir.wav"));
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {missing, "cannot open file: " + missing},
        {empty.path(), "cannot stat file: " + empty.path()},
        {dir.path(), "cannot open file: " + dir.path()},
#if defined(__linux__)
        {"/dev/null", "cannot open file: /dev/null"},
#endif
        {short_header.path(), "not a RIFF/WAVE file"},
        {stereo.path(), "expected mono wav, got 2 channels (convert with ffmpeg first)"},
        {truncated.path(), "truncated wav data chunk"},
    };
    for (const auto & c : cases) {
        expect_error(c.path.c_str(), c.message);
    }
}

TEST_F(SegmentsFile, LongPathMessageIsCutAt511Bytes) {
    const std::string path = ::testing::TempDir() + "ktvad_no_such_dir/" + std::string(600, 'a') + ".wav";
    const std::string full = "cannot open file: " + path;
    ASSERT_GT(full.size(), 511u);
    expect_error(path.c_str(), full.substr(0, 511));
}

TEST_F(SegmentsFile, LongAccentedPathIsCutAtAWholeCharacter) {
    // One of the two cuts at 511 bytes falls inside an "é" (C3 A9).
    bool split_one = false;
    for (const char * pad : {"", "a"}) {
        std::string path = ::testing::TempDir() + "ktvad_no_such_dir/" + pad;
        for (int i = 0; i < 300; ++i) {
            path += "\xC3\xA9";
        }
        const std::string full = "cannot open file: " + path;
        const std::string cut = cut_at_whole_utf8(full, 511);
        split_one = split_one || cut.size() == 510;
        expect_error(path.c_str(), cut);
    }
    EXPECT_TRUE(split_one);
}

TEST_F(SegmentsFileCore, PathThatIsNotUtf8GivesNullButKeepsTheMessage) {
    const std::string path = ::testing::TempDir() + "ktvad_caf\xE9_missing.wav";
    document d(ktvad_segments_file(path.c_str()));
    EXPECT_EQ(d, nullptr) << text_of(d);
    EXPECT_EQ(std::string(ktvad_last_error()), "cannot open file: " + path);
}

TEST_F(SegmentsFileCore, PathIsCheckedFirstThenTheModel) {
    for (bool loaded : {true, false}) {
        if (!loaded) {
            ktvad_unload();
        }
        expect_error(nullptr, k_path_message);
        expect_error("", k_path_message);
    }
    // Without a model the file is not opened, whether it exists or not.
    expect_error((::testing::TempDir() + "ktvad_no_such_dir/none.wav").c_str(), no_model_message);
    expect_error(jfk_wav_path().c_str(), no_model_message);
    ASSERT_EQ(ktvad_load(model_path().c_str()), 0);
}

#if !defined(_WIN32)
// In a child that an alarm ends: opening a FIFO for reading waits for a
// writer, so a reader that tried would hang the suite instead of failing.
TEST_F(SegmentsFile, AFifoIsRefusedWithoutWaitingForAWriter) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string fifo = ::testing::TempDir() + "ktvad_segments_file.fifo";
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EXIT(
        {
            alarm(5);
            expect_error(fifo.c_str(), "cannot open file: " + fifo);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    std::remove(fifo.c_str());
}
#endif

#if defined(__linux__)
// Sparse files of 2 GiB and of 4 GiB + 46 bytes (which a 32-bit size query
// would see as 46 bytes), and one of 2 GiB - 1 byte that is no WAV file, are
// refused before any allocation: in a child whose address space only has
// room for what it uses now plus 256 MiB.
TEST_F(SegmentsFile, LargeFilesAreRefusedWithoutReading) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct big_file {
        long long size;
        const char * message;   // null: "file too large: " and the path
    };
    // The last one fits the signed 32-bit size but has no RIFF/WAVE marks
    // (it is all zeros): refused from its first 12 bytes.
    for (const big_file & file : {big_file{1LL << 31, nullptr}, big_file{(1LL << 32) + 46, nullptr},
                                  big_file{(1LL << 31) - 1, "not a RIFF/WAVE file"}}) {
        const long long size = file.size;
        temp_file big("big.wav");
        const int fd = open(big.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, (off_t)size), 0) << size;
        close(fd);
        const std::string expected =
            error_document(file.message != nullptr ? file.message : "file too large: " + big.path());
        EXPECT_EXIT(
            {
                rlimit limit;
                long pages = 0;
                FILE * statm = std::fopen("/proc/self/statm", "r");
                if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) {
                    std::_Exit(2);
                }
                std::fclose(statm);
                limit.rlim_cur = limit.rlim_max = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + ((rlim_t)256 << 20);
                if (setrlimit(RLIMIT_AS, &limit) != 0) {
                    std::_Exit(3);
                }
                char * d = ktvad_segments_file(big.c_str());
                std::remove(big.c_str());   // this process's copy; _Exit skips destructors
                const bool same = d != nullptr && expected == d;
                if (!same) {
                    std::fprintf(stderr, "got %s\n", d ? d : "<null>");
                }
                std::_Exit(same ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << size << " bytes";
    }
}
#endif

}   // namespace
