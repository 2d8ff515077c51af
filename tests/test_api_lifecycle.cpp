// Loading, unloading and the last-error text, through the shared library.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#if defined(_WIN32)
#include <direct.h>
// Drives the library through loads, failed loads, unloads and detections in different orders,
// checking the return code and last-error text. Whether a model is loaded is seen from outside:
// segment() gives the known jfk document with one and the no-model error without. The library
// keeps its model and error text between calls, so the fixture unloads after each test. The
// directory macros and path constants serve the long-path test at the end.
#define make_dir(p) _mkdir(p)
#define remove_dir(p) _rmdir(p)
// Paths past MAX_PATH need the \\?\ form, with backslashes only.
static const char path_sep = '\\';
static const char long_path_prefix[] = "\\\\?\\";
#else
#include <unistd.h>
// Mode 0700 gives the owner full access, needed to create entries inside and remove them again.
// Like _mkdir, it returns 0 on success and sets errno on failure, which the long-path test reads.
#define make_dir(p) mkdir(p, 0700)
#define remove_dir(p) rmdir(p)
static const char path_sep = '/';
static const char long_path_prefix[] = "";
#endif

using namespace ktvad_test;

namespace {

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running.
        ASSERT_FALSE(model_path().empty()) << "KTVAD_TEST_MODEL is not set";
        speech_ = read_pcm16_wav_as_floats(jfk_wav_path());
    }
    void TearDown() override { ktvad_unload(); }

    std::string segment() { return text_of(document(ktvad_segments_pcm(speech_.data(), (int)speech_.size()))); }

    std::vector<float> speech_;
};

// Its core: each path once, cheap enough for an emulated CPU and memcheck
// (run_core_tests.sh).
class LifecycleCore : public Lifecycle {};

TEST_F(Lifecycle, VersionIsConstant) {
    EXPECT_STREQ(ktvad_version(), KTVAD_EXPECTED_VERSION);
    // Compares the pointers, not the text: both calls must return the same address.
    EXPECT_EQ(ktvad_version(), ktvad_version());
}

TEST_F(Lifecycle, LastErrorIsOneSharedBuffer) {
    const char * before = ktvad_last_error();
    ASSERT_EQ(ktvad_load(nullptr), -1);
    // Pointer comparison again. The text behind a pointer taken earlier changes with later calls,
    // so a caller that wants to keep a message must copy it.
    EXPECT_EQ(ktvad_last_error(), before);
    EXPECT_STREQ(before, "vad_model_path is NULL or empty");
}

TEST_F(LifecycleCore, LoadSegmentUnload) {
    ASSERT_EQ(ktvad_load(model_path().c_str()), 0) << ktvad_last_error();
    EXPECT_STREQ(ktvad_last_error(), "no error");
    EXPECT_EQ(segment(), jfk_document);
    ktvad_unload();
    EXPECT_STREQ(ktvad_last_error(), "no error");
    EXPECT_EQ(segment(), error_document(no_model_message));
}

TEST_F(Lifecycle, NullOrEmptyPathChangesNothing) {
    ASSERT_EQ(ktvad_load(model_path().c_str()), 0);
    // The cast gives both list elements the type const char *, without which the loop's list has
    // no common type to deduce.
    for (const char * path : {static_cast<const char *>(nullptr), ""}) {
        EXPECT_EQ(ktvad_load(path), -1);
        EXPECT_STREQ(ktvad_last_error(), "vad_model_path is NULL or empty");
        EXPECT_EQ(segment(), jfk_document) << "the loaded model must stay loaded";
    }
    ktvad_unload();
    EXPECT_EQ(ktvad_load(""), -1);
    EXPECT_EQ(segment(), error_document(no_model_message));
}

TEST_F(LifecycleCore, FailedLoadReleasesTheModelLoadedBefore) {
    ASSERT_EQ(ktvad_load(model_path().c_str()), 0);
    // Unlike a NULL or empty path, a path that names no file gets far enough to cost the caller
    // the model loaded before.
    const std::string missing = model_path() + ".does-not-exist";
    EXPECT_EQ(ktvad_load(missing.c_str()), -1);
    EXPECT_EQ(std::string(ktvad_last_error()), "failed to load VAD model: " + missing);
    EXPECT_EQ(segment(), error_document(no_model_message));
}

TEST_F(LifecycleCore, DamagedModelIsRefusedNotTrusted) {
    // The engine itself would accept this cut file and detect on garbage.
    const std::vector<uint8_t> model = read_file(model_path());
    // Drops the last 100 bytes, so the header is intact and the damage is at the file's end.
    const temp_file cut("cut-model.bin", std::vector<uint8_t>(model.begin(), model.end() - 100));

    EXPECT_EQ(ktvad_load(cut.c_str()), -1);
    EXPECT_EQ(std::string(ktvad_last_error()), "failed to load VAD model: " + cut.path());
}

TEST_F(Lifecycle, ReloadAndRepeatedUnloadAreHarmless) {
    ASSERT_EQ(ktvad_load(model_path().c_str()), 0);
    ASSERT_EQ(ktvad_load(model_path().c_str()), 0);
    EXPECT_EQ(segment(), jfk_document);
    ktvad_unload();
    ktvad_unload();
    EXPECT_STREQ(ktvad_last_error(), "no error");
}

TEST_F(Lifecycle, SuccessResetsTheLastErrorAfterAFailedCall) {
    const std::string pcm_error = "pcm is NULL or n_samples <= 0";
    // n_samples is valid here, so the NULL pointer alone causes the error.
    document(ktvad_segments_pcm(nullptr, 1));
    ASSERT_EQ(std::string(ktvad_last_error()), pcm_error);
    // No model is loaded at this point; unloading still resets the text.
    ktvad_unload();
    EXPECT_STREQ(ktvad_last_error(), "no error");

    document(ktvad_segments_pcm(nullptr, 1));
    ASSERT_EQ(std::string(ktvad_last_error()), pcm_error);
    ASSERT_EQ(ktvad_load(model_path().c_str()), 0);
    EXPECT_STREQ(ktvad_last_error(), "no error");
}

TEST_F(Lifecycle, LongMissingPathIsCutAt1023Bytes) {
    const std::string path = "/" + std::string(1500, 'x');
    EXPECT_EQ(ktvad_load(path.c_str()), -1);
    // The prefix is 26 bytes and the path 1501, so the full message of 1527 bytes loses its last
    // 504.
    const std::string expected = ("failed to load VAD model: " + path).substr(0, 1023);
    EXPECT_EQ(std::string(ktvad_last_error()), expected);
}

TEST_F(Lifecycle, LongAccentedPathIsCutAtAWholeCharacter) {
    bool split_one = false;
    // Two pads shift the two-byte characters by one byte. After the 26-byte prefix, "/" leaves 996
    // bytes, exactly 498 characters, and the cut is at 1023. "/a" leaves 995, room for 497
    // characters, and the cut falls back to 1022.
    for (const char * pad : {"/", "/a"}) {
        std::string path = pad;
        for (int i = 0; i < 600; ++i) {
            path += "\xC3\xA9";
        }
        EXPECT_EQ(ktvad_load(path.c_str()), -1);
        const std::string cut = cut_at_whole_utf8("failed to load VAD model: " + path, 1023);
        split_one = split_one || cut.size() == 1022;
        EXPECT_EQ(std::string(ktvad_last_error()), cut);
    }
    // Makes sure that one of the pads did put the limit inside a character; otherwise the test
    // would not cover that case.
    EXPECT_TRUE(split_one);
}

TEST_F(Lifecycle, LoadsAModelBehindAVeryLongPath) {
    // The engine logs the path while loading; lines of 1024 bytes or more
    // once crashed its logger.
    const std::vector<uint8_t> model = read_file(model_path());
    std::string dir = long_path_prefix + ::testing::TempDir() + "ktvad-long-path";
    make_dir(dir.c_str());
    // Kept from the outermost directory inwards, so that walking it backwards removes each
    // directory after the one inside it.
    std::vector<std::string> dirs{dir};
    // Each step adds 101 bytes, so the path ends above the 1024-byte mark while each name stays at
    // 100 bytes, within common file name limits.
    while (dir.size() < 1100) {
        dir += path_sep + std::string(100, 'd');
#if defined(_WIN32)
        if (make_dir(dir.c_str()) != 0 && errno != EEXIST) {
            // wine's msvcrt and ANSI file functions stop at MAX_PATH, \\?\ or not.
            for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
                remove_dir(it->c_str());
            }
            GTEST_SKIP() << "the C runtime cannot create a directory of " << dir.size() << " bytes";
        }
#else
        // EEXIST is accepted so that directories left by an interrupted run do not fail the test.
        ASSERT_TRUE(make_dir(dir.c_str()) == 0 || errno == EEXIST) << dir;
#endif
        dirs.push_back(dir);
    }
    const std::string path = dir + path_sep + "model.bin";
    FILE * f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(model.data(), 1, model.size(), f);
    // Closing flushes the buffered bytes; the load below needs the complete file.
    std::fclose(f);

    EXPECT_EQ(ktvad_load(path.c_str()), 0) << ktvad_last_error();
    EXPECT_EQ(segment(), jfk_document);

    // The file goes first, because a directory must be empty to be removed.
    std::remove(path.c_str());
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
        remove_dir(it->c_str());
    }
}

}   // namespace
