// Concurrency stress: threads segment buffers and files while another thread
// loads, reloads and unloads the model. Bounded by time and by iterations.
// Every document must be the one the input gives with the model loaded, or
// an error the call may give at that moment.
//
// KTVAD_STRESS_SECONDS (default 4) sets how long the loader cycles; workers
// stop when it is done or at their iteration cap.
#include "test_support.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

// The last-error buffer is read by the host without any lock, by design (the
// writers only lock against each other). A reader racing the writers is a
// data race that TSan may report in the reader (the test's own code, not the
// library's), and its busy loop starves detection, which TSan already slows
// some 500 times. So the racing reader runs in the other builds only; under
// TSan the text is checked after the threads have stopped.
#if defined(__SANITIZE_THREAD__)
#define KTVAD_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KTVAD_UNDER_TSAN 1
#endif
#endif
#ifndef KTVAD_UNDER_TSAN
#define KTVAD_UNDER_TSAN 0
#endif

using namespace ktvad_test;
using clock_type = std::chrono::steady_clock;

namespace {

// Caps per worker: documents with a model, and calls of any outcome.
const int k_detection_cap = 400;
const int k_call_cap = 20000;

double stress_seconds() {
    const char * value = std::getenv("KTVAD_STRESS_SECONDS");
    const double s = value != nullptr ? std::atof(value) : 0.0;
    return s > 0.0 ? s : 4.0;
}

// True when the last-error text ends inside its 1024-byte buffer.
bool last_error_is_terminated() {
    return std::memchr(ktvad_last_error(), '\0', 1024) != nullptr;
}

// One input and the documents it may give while the model comes and goes.
struct job {
    std::string name;
    std::vector<float> pcm;   // used when path is empty
    std::string path;
    std::set<std::string> allowed;
};

// Documents that broke the rules, kept for the report (first few only).
struct failures {
    std::mutex lock;
    std::vector<std::string> seen;
    void add(const std::string & what) {
        std::lock_guard<std::mutex> guard(lock);
        if (seen.size() < 10) {
            seen.push_back(what);
        }
    }
};

std::string run(const job & j) {
    document d(j.path.empty() ? ktvad_segments_pcm(j.pcm.data(), (int)j.pcm.size())
                              : ktvad_segments_file(j.path.c_str()));
    return text_of(d);
}

class Stress : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(model_path().empty()) << "KTVAD_TEST_MODEL is not set";
        ASSERT_FALSE(jfk_wav_path().empty()) << "KTVAD_TEST_JFK_WAV is not set";
    }
    void TearDown() override { ktvad_unload(); }

    std::string temp_path(const std::string & name) const { return dir_.file(name); }

    const temp_dir dir_{unique_name("stress")};
};

TEST_F(Stress, SegmentingWhileTheModelIsLoadedAndUnloaded) {
    const std::string no_model = error_document(no_model_message);
    const std::vector<float> jfk = read_pcm16_wav_as_floats(jfk_wav_path());
    ASSERT_EQ(jfk.size(), 176000u);

    // Short generated inputs: a slice of speech, half a second of noise,
    // fewer samples than one window, and a WAV file that is not mono.
    // Under TSan detection is some 500 times slower (the engine starts its
    // worker threads for every 512-sample window, and thread starts are
    // costly there), so the slice is 1 s instead of 3 s and it stands in for
    // the whole jfk sample, which the other builds segment.
    const size_t slice_n = KTVAD_UNDER_TSAN ? 16000 : 48000;
    std::vector<float> slice(jfk.begin() + 4800, jfk.begin() + 4800 + (long)slice_n);
    std::vector<float> noise(8000);
    uint32_t seed = 12345;
    for (float & s : noise) {
        seed = seed * 1664525u + 1013904223u;
        s = (float)((int32_t)seed >> 8) / (float)(1 << 23) * 0.3f;
    }
    const std::vector<float> tiny(300, 0.25f);

    const std::string slice_wav = temp_path("slice.wav");
    const std::string noise_wav = temp_path("noise_float.wav");
    const std::string stereo_wav = temp_path("stereo.wav");
    const std::string missing_wav = temp_path("missing.wav");
    {
        // The speech slice as 16-bit samples, so the file decodes to slice.
        std::vector<int16_t> s16(slice.size());
        for (size_t i = 0; i < slice.size(); ++i) {
            s16[i] = (int16_t)std::lround(slice[i] * 32768.0f);
        }
        ASSERT_TRUE(write_file(slice_wav, pcm16_wav(s16))) << slice_wav;
    }
    ASSERT_TRUE(write_file(noise_wav, float_wav(noise))) << noise_wav;
    ASSERT_TRUE(write_file(stereo_wav, simple_wav(1, 2, 16000, 16, pcm16_bytes(std::vector<int16_t>(64, 5)))))
        << stereo_wav;

    std::vector<job> pcm_jobs = {
        {"jfk pcm", KTVAD_UNDER_TSAN ? slice : jfk, "", {}},
        {"slice pcm", slice, "", {}},
        {"noise pcm", noise, "", {}},
        {"tiny pcm", tiny, "", {}},
    };
    std::vector<job> file_jobs = {
        {"jfk file", {}, KTVAD_UNDER_TSAN ? slice_wav : jfk_wav_path(), {}},
        {"slice file", {}, slice_wav, {}},
        {"noise file", {}, noise_wav, {}},
        {"stereo file", {}, stereo_wav, {}},
        {"missing file", {}, missing_wav, {}},
    };

    // What each input gives with the model loaded, computed alone first
    // (the whole jfk sample's is known).
    ASSERT_EQ(ktvad_load(model_path().c_str()), 0) << ktvad_last_error();
    for (std::vector<job> * jobs : {&pcm_jobs, &file_jobs}) {
        for (job & j : *jobs) {
            const bool whole_jfk = j.name.rfind("jfk", 0) == 0 && !KTVAD_UNDER_TSAN;
            j.allowed = {whole_jfk ? std::string(jfk_document) : run(j), no_model};
        }
    }
    ASSERT_EQ(run(file_jobs[3]), error_document("expected mono wav, got 2 channels (convert with ffmpeg first)"));
    ASSERT_EQ(run(file_jobs[4]), error_document("cannot open file: " + missing_wav));
    const std::string slice_document = run(pcm_jobs[1]);
    ASSERT_NE(slice_document, "{\"segments\":[]}") << "the slice holds speech";

    // Workers run until the loader is done; the loader starts once every
    // worker has had its first document and cycles for stress_seconds().
    std::atomic<bool> stop{false};
    std::atomic<int> workers_started{0};
    std::atomic<double> longest_unload{0.0};   // written by the loader only
    std::atomic<long> documents{0}, no_model_documents{0}, load_cycles{0}, error_reads{0};
    failures bad;

    // Worker w walks its list from offset w, so the inputs interleave.
    const auto worker = [&](const std::vector<job> & jobs, size_t w) {
        int detections = 0;
        for (int i = 0; i < k_call_cap && detections < k_detection_cap && (i == 0 || !stop.load()); ++i) {
            const job & j = jobs[(w + (size_t)i) % jobs.size()];
            const std::string text = run(j);
            if (j.allowed.count(text) == 0) {
                bad.add(j.name + ": " + text);
            }
            documents++;
            if (text == no_model) {
                // Fails fast without the lock: give the loader a moment.
                no_model_documents++;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else {
                detections++;
            }
            if (i == 0) {
                workers_started++;
            }
        }
    };

    const int n_workers = 4;
    std::vector<std::thread> threads;
    threads.emplace_back(worker, std::cref(pcm_jobs), 0);
    threads.emplace_back(worker, std::cref(pcm_jobs), 2);
    threads.emplace_back(worker, std::cref(file_jobs), 0);
    threads.emplace_back(worker, std::cref(file_jobs), 2);

    // Reload, unload, a failed load (which also leaves no model), reload.
    threads.emplace_back([&] {
        while (workers_started.load() < n_workers) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const auto deadline = clock_type::now() +
            std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(stress_seconds()));
        const std::string missing_model = temp_path("missing-model.bin");
        for (int i = 0; i < k_detection_cap && (i < 2 || clock_type::now() < deadline); ++i) {
            if (ktvad_load(model_path().c_str()) != 0) {
                bad.add("reload failed");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            const auto unload_start = clock_type::now();
            ktvad_unload();
            const double waited = std::chrono::duration<double>(clock_type::now() - unload_start).count();
            longest_unload = std::max(longest_unload.load(), waited);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (ktvad_load(missing_model.c_str()) != -1) {
                bad.add("loading a missing model did not fail");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (ktvad_load(model_path().c_str()) != 0) {
                bad.add("load failed");
            }
            load_cycles++;
        }
        stop = true;
    });

#if !KTVAD_UNDER_TSAN
    threads.emplace_back([&] {
        const char * buffer = ktvad_last_error();
        while (!stop.load()) {
            if (ktvad_last_error() != buffer || !last_error_is_terminated()) {
                bad.add("last-error text moved or is not terminated within 1024 bytes");
                break;
            }
            error_reads++;
            std::this_thread::yield();
        }
    });
#endif

    for (std::thread & t : threads) {
        t.join();
    }

    for (const std::string & what : bad.seen) {
        ADD_FAILURE() << what;
    }
    EXPECT_GE(workers_started.load(), n_workers);
    EXPECT_GE(load_cycles.load(), 2);
    EXPECT_TRUE(last_error_is_terminated());
    std::printf("stress: %ld documents (%ld without a model), %ld load cycles (longest unload %.2f s), "
                "%ld racing last-error reads%s\n",
                documents.load(), no_model_documents.load(), load_cycles.load(), longest_unload.load(),
                error_reads.load(), KTVAD_UNDER_TSAN ? " (reader off under TSan)" : "");

    // The model the loader left behind still gives the known result.
    EXPECT_EQ(run(pcm_jobs[1]), slice_document);
    EXPECT_STREQ(ktvad_last_error(), "no error");
}

}   // namespace
