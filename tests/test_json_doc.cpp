#include "ktvad.h"
#include "ktvad_internal.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace ktvad;

namespace {

std::string take(char * text) {
    std::string s = text != nullptr ? text : "<null>";
    std::free(text);
    return s;
}

TEST(JsonResultSegments, WritesCompactMembersInOrder) {
    EXPECT_EQ(take(json_result_segments(nullptr, 0)), "{\"segments\":[]}");

    const segment_ms two[] = {{120, 2500}, {0, INT64_MAX}};
    EXPECT_EQ(take(json_result_segments(two, 2)),
              "{\"segments\":[{\"t0_ms\":120,\"t1_ms\":2500},"
              "{\"t0_ms\":0,\"t1_ms\":9223372036854775807}]}");

    const segment_ms negative[] = {{INT64_MIN, -10}};
    EXPECT_EQ(take(json_result_segments(negative, 1)),
              "{\"segments\":[{\"t0_ms\":-9223372036854775808,\"t1_ms\":-10}]}");
}

TEST(JsonResultError, EscapesAsJsonRequiresAndNothingMore) {
    const struct {
        const char * message;
        const char * document;
    } cases[] = {
        {"no error", "{\"error\":\"no error\"}"},
        {"", "{\"error\":\"\"}"},
        {"say \"hi\"", "{\"error\":\"say \\\"hi\\\"\"}"},
        {"C:\\audio\\a.wav", "{\"error\":\"C:\\\\audio\\\\a.wav\"}"},
        {"a/b", "{\"error\":\"a/b\"}"},
        {"tab\there\nline", "{\"error\":\"tab\\there\\nline\"}"},
        {"\x01\x1f", "{\"error\":\"\\u0001\\u001f\"}"},
        // Non-ASCII stays raw UTF-8, e.g. the em dash of the no-model message.
        {"a \xE2\x80\x94 b \xC3\xA9", "{\"error\":\"a \xE2\x80\x94 b \xC3\xA9\"}"},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(take(json_result_error(c.message)), c.document) << c.message;
    }
}

TEST(JsonResultError, RefusesInvalidUtf8) {
    const char * invalid[] = {
        "cannot open file: caf\xE9.wav",   // Latin-1
        "\xC3",                            // cut sequence
        "\xED\xA0\x80",                    // UTF-16 surrogate
        "\xFF",
    };
    for (const char * message : invalid) {
        char * document = json_result_error(message);
        EXPECT_EQ(document, nullptr) << document;
        std::free(document);
    }
}

// The document nlohmann's dump() writes for message, or "<null>" when it
// refuses the text; the writer must agree byte for byte.
std::string oracle_error_document(const std::string & message) {
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["error"] = message;
    try {
        return document.dump();
    } catch (const nlohmann::json::exception &) {
        return "<null>";
    }
}

TEST(JsonResultError, MatchesNlohmannOnEscapesAndUtf8Edges) {
    // clang-format off
    const char * messages[] = {
        "\x08\x0c\x0a\x0d\x09", "\x0b\x1b\x7f", "\"\\/",
        "\xC2\x80", "\xDF\xBF",                       // U+0080, U+07FF
        "\xE0\xA0\x80", "\xEF\xBF\xBF",               // U+0800, U+FFFF
        "\xED\x9F\xBF", "\xEE\x80\x80",               // around the surrogates
        "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF",       // U+10000, U+10FFFF
        "\xC0\x80", "\xC1\xBF",                       // overlong 2-byte
        "\xE0\x80\x80", "\xE0\x9F\xBF",               // overlong 3-byte
        "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF",       // overlong 4-byte
        "\xED\xA0\x80", "\xED\xBF\xBF",               // surrogates
        "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",       // above U+10FFFF
        "\x80", "\xBF", "a\xBF" "b",                   // stray continuation
        "\xC3", "\xE2\x82", "\xF0\x9F\x98",             // cut at the end
        "\xE2\x82" "A", "\xF0\x9F\x98" "A",              // cut before ASCII
        "\xC3\xC3\xA9",                                // cut before a whole sequence
        "\xFE", "\xFF",
    };
    // clang-format on
    for (const char * message : messages) {
        EXPECT_EQ(take(json_result_error(message)), oracle_error_document(message)) << testing::PrintToString(message);
    }
}

TEST(JsonResultError, MatchesNlohmannOnEveryBytePair) {
    // Every lead byte with every second byte, then nothing, continuation
    // bytes at both ends of their range, or ASCII: all 1- to 4-byte forms,
    // valid or not, and every place where a sequence can be cut.
    const char * tails[] = {"", "\x80", "\x80\x80", "\xBF\xBF", "A"};
    int mismatches = 0;
    for (int b1 = 1; b1 < 256; ++b1) {
        for (int b2 = 1; b2 < 256; ++b2) {
            for (const char * tail : tails) {
                const std::string message = std::string("x") + (char)b1 + (char)b2 + tail;
                const std::string got = take(json_result_error(message.c_str()));
                const std::string expected = oracle_error_document(message);
                if (got != expected && ++mismatches <= 5) {
                    ADD_FAILURE() << testing::PrintToString(message) << ": " << got << " != " << expected;
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// Allocators that stand in for malloc: they record the sizes asked for and
// fail the calls whose bit is set in fail_mask (call 0 is bit 0).
std::atomic<unsigned> allocation_calls{0};
std::atomic<unsigned> fail_mask{0};
std::vector<size_t> allocation_sizes;

void * recording_allocate(size_t size) {
    const unsigned call = allocation_calls++;
    allocation_sizes.push_back(size);
    if (call < 32 && (fail_mask.load() >> call & 1u) != 0) {
        return nullptr;
    }
    return std::malloc(size);
}

class DocumentAllocation : public testing::Test {
protected:
    void SetUp() override {
        allocation_calls = 0;
        fail_mask = 0;
        allocation_sizes.clear();
        set_document_allocator(recording_allocate);
    }
    void TearDown() override { set_document_allocator(nullptr); }
};

TEST_F(DocumentAllocation, OneBlockOfExactlyTheDocumentsSize) {
    const segment_ms two[] = {{120, 2500}, {INT64_MIN, INT64_MAX}};
    char * segments = json_result_segments(two, 2);
    char * error = json_result_error("say \"hi\"\t\x01 \xE2\x80\x94");
    ASSERT_NE(segments, nullptr);
    ASSERT_NE(error, nullptr);
    ASSERT_EQ(allocation_sizes.size(), 2u);
    EXPECT_EQ(allocation_sizes[0], std::strlen(segments) + 1);
    EXPECT_EQ(allocation_sizes[1], std::strlen(error) + 1);
    std::free(segments);
    std::free(error);
}

TEST_F(DocumentAllocation, FailedBlockGivesNull) {
    fail_mask = ~0u;
    const segment_ms one[] = {{0, 10}};
    EXPECT_EQ(json_result_segments(one, 1), nullptr);
    EXPECT_EQ(json_result_segments(nullptr, 0), nullptr);
    EXPECT_EQ(json_result_error("no error"), nullptr);
    EXPECT_EQ(allocation_calls.load(), 3u);
    // A refused text asks for no memory at all.
    EXPECT_EQ(json_result_error("\xFF"), nullptr);
    EXPECT_EQ(allocation_calls.load(), 3u);
}

// A detection whose result document cannot be allocated: the error document
// instead, or null when that fails too, with the message kept either way.
TEST_F(DocumentAllocation, DetectionFallsBackToTheErrorDocumentThenNull) {
    ASSERT_EQ(ktvad_load(ktvad_test::model_path().c_str()), 0) << ktvad_last_error();
    const std::vector<float> silence(16000, 0.0f);
    const struct {
        unsigned fail_mask;
        const char * document;
    } cases[] = {
        {0u, "{\"segments\":[]}"},
        {1u, "{\"error\":\"out of memory building JSON\"}"},
        {3u, "<null>"},
    };
    for (const auto & c : cases) {
        allocation_calls = 0;
        fail_mask = c.fail_mask;
        EXPECT_EQ(take(ktvad_segments_pcm(silence.data(), (int)silence.size())), c.document) << c.fail_mask;
        EXPECT_STREQ(ktvad_last_error(), c.fail_mask == 0 ? "no error" : "out of memory building JSON");
    }
    set_document_allocator(nullptr);
    EXPECT_EQ(take(ktvad_segments_pcm(silence.data(), (int)silence.size())), "{\"segments\":[]}");
    ktvad_unload();
}

}   // namespace
