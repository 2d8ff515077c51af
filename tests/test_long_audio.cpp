// An hour of audio through ktvad_segments_file: the result covers the whole
// hour and the memory used stays near 4 bytes a sample: the 16-bit samples
// are widened to floats in the file's own block, not beside it.
#include "test_support.h"
#include "wav_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

using namespace ktvad_test;

namespace {

long peak_rss_kib() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;   // KiB on Linux
}

TEST(LongAudio, AnHourOfSpeechInAFile) {
    const size_t n_samples = 16000u * 3600u;   // 57,600,000
    const std::vector<uint8_t> jfk_file = read_file(jfk_wav_path());
    const std::vector<float> jfk = read_pcm16_wav_as_floats(jfk_wav_path());
    ASSERT_EQ(jfk.size(), 176000u);
    const bytes_t jfk_pcm(jfk_file.end() - 2 * (long)jfk.size(), jfk_file.end());

    // The jfk sample over and over, written a tile at a time.
    const temp_dir dir(unique_name("long_audio"));
    const std::string path = dir.file("hour.wav");
    FILE * f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    bytes_t header = wav_builder().fmt(1, 1, 16000, 16).chunk_sized("data", (uint32_t)(2 * n_samples), {}).bytes();
    ASSERT_EQ(header.size(), 44u);
    const uint32_t riff_size = (uint32_t)(36 + 2 * n_samples);
    for (int i = 0; i < 4; ++i) {
        header[4 + i] = (uint8_t)(riff_size >> (8 * i));
    }
    std::fwrite(header.data(), 1, header.size(), f);
    size_t written = 0;
    while (written < n_samples) {
        const size_t n = std::min(jfk.size(), n_samples - written);
        ASSERT_EQ(std::fwrite(jfk_pcm.data(), 1, 2 * n, f), 2 * n);
        written += n;
    }
    std::fclose(f);
    const size_t file_size = 44 + 2 * n_samples;

    ASSERT_EQ(ktvad_load(model_path().c_str()), 0) << ktvad_last_error();
    const long rss_before = peak_rss_kib();
    const auto start = std::chrono::steady_clock::now();
    document d(ktvad_segments_file(path.c_str()));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long rss_after = peak_rss_kib();
    ktvad_unload();

    const long grown_kib = rss_after - rss_before;
    const size_t block_size = std::max(file_size, 4 * n_samples);
    const long budget_kib = (long)(block_size / 1024) + 48 * 1024;
    std::printf("hour: %.1f s, peak RSS grew by %ld MiB (4 B/sample = %zu MiB)\n", seconds, grown_kib / 1024,
                block_size >> 20);
    EXPECT_LE(grown_kib, budget_kib);

    ASSERT_NE(d, nullptr);
    const nlohmann::json doc = nlohmann::json::parse(d.get(), nullptr, false);
    ASSERT_TRUE(doc.is_object() && doc.contains("segments")) << text_of(d).substr(0, 200);
    const nlohmann::json & segments = doc["segments"];
    // Four segments per 11 s tile, in order, the last one near the end.
    const size_t tiles = n_samples / jfk.size();
    EXPECT_GE(segments.size(), 4 * tiles);
    EXPECT_LE(segments.size(), 4 * tiles + 4);
    int64_t previous_end = 0;
    for (const nlohmann::json & s : segments) {
        const int64_t t0 = s["t0_ms"], t1 = s["t1_ms"];
        ASSERT_GE(t0, previous_end);
        ASSERT_GE(t1, t0);
        previous_end = t1;
    }
    EXPECT_LE(previous_end, 3600000);
    EXPECT_GE(previous_end, 3597000);
    EXPECT_EQ(segments[0]["t0_ms"], 320);
}

}   // namespace
