#include "ktvad_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

}   // namespace
