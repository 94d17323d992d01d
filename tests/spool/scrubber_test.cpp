// The value scrubber: what may reach the spool file and failure records.
#include <gtest/gtest.h>

#include <string>

#include "bridge/common/text.h"
#include "bridge/spool/ai_work_event_spool.h"

namespace palisor {
namespace {

std::string scrub(const std::string& text) {
    return AiWorkEventSpool::sanitizeDiagnosticValue(JsonValue(text)).get<std::string>();
}

std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(Scrubber, RedactsEachShapeOfSecret) {
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fw";
    const std::pair<std::string, std::string> cases[] = {
        {"Authorization: Bearer abc.DEF-123_~+/xyz== then", "Authorization: [REDACTED] then"},
        {"two: bearer aaa, BEARER\u00A0bbb", "two: [REDACTED], [REDACTED]"},
        {"session=" + jwt + "; path=/", "session=[REDACTED]; path=/"},
        {"eyJabc.defghijkl.mnopqrstu", "eyJabc.defghijkl.mnopqrstu"},  // too short to be a token
        {"dial postgres://admin:pa55@db.example:5432/app now", "dial postgres://[REDACTED]@db.example:5432/app now"},
        {"https://example.com/a@b and mailto:x@y", "https://example.com/a@b and mailto:x@y"},
        {"curl -H 'Authorization: Basic dXNlcjpwYXNz' x", "curl -H 'Authorization: [REDACTED]' x"},
        {R"({"proxy-authorization":"basic dXNlcjpwYXNz=="})", R"({"proxy-authorization":"[REDACTED]"})"},
        {"GET /cb?access_token=abc.def&state=1 failed", "GET /cb?access_token=[REDACTED]&state=1 failed"},
        {"password=hunter2 user=bob db.Passwd: x", "password=[REDACTED] user=bob db.Passwd: [REDACTED]"},
        {"X-Api-Key: k1, API_KEY=k2 apikey => k3", "X-Api-Key: [REDACTED] API_KEY=[REDACTED] apikey => [REDACTED]"},
        {R"({"Refresh-Token": "a b", 'client_secret': 's', \"accessToken\":\"t\"})",
         R"({"Refresh-Token": "[REDACTED]", 'client_secret': '[REDACTED]', \"accessToken\":\"[REDACTED]\"})"},
        {"tokenizer=bpe tokens_used=5 max_tokens: 9 password_hint: none secret santa",
         "tokenizer=bpe tokens_used=5 max_tokens: 9 password_hint: none secret santa"},
        {"k: -----BEGIN RSA PRIVATE KEY-----\nMIIEow==\n-----END RSA PRIVATE KEY-----\nnext", "k: [REDACTED]\nnext"},
        {"cut: -----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1r", "cut: [REDACTED]"},
        // One pattern's match may hold what marks another's secret (a URL's
        // scheme, a header or pair name, a key's first line, a Bearer token's
        // scheme word): the other secret must not stay behind.
        {"Bearer srv://admin:pw@host", "[REDACTED]://[REDACTED]@host"},
        {"x://Bearer abc:pw2@h", "x://[REDACTED]@h"},  // a space hid the password until the token went
        {"x " + jwt + "://user:secret@db", "x [REDACTED]://[REDACTED]@db"},
        {"https://Bearer:" + jwt + "@h/p", "https://[REDACTED]@h/p"},  // a token as a URL's password
        {"id_token=Bearer abc password=Bearer \xC2\x9E-Bearer q",
         "id_token=[REDACTED] password=[REDACTED] \xC2\x9E-[REDACTED]"},
        {"Bearer a.token=x Authorization:Basic Bearer q", "[REDACTED] Authorization:[REDACTED]"},
        {"token=Authorization: Basic abc", "token=[REDACTED] [REDACTED]"},
        {"private_key: -----BEGIN EC PRIVATE KEY-----\nMHc\n-----END EC PRIVATE KEY-----", "private_key: [REDACTED]"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(scrub(text), expected) << text;
}

TEST(Scrubber, DropsSensitiveAndProhibitedKeysAtEveryLevelAndRepairsText) {
    JsonValue value = {
        {"accessToken", "a"},
        {"kept",
         {{"X-Session-Id", "s"},
          {"tokenizer", "inside a word still counts"},
          {"Chain-Of-Thought", "private"},
          {"raw_prompt", "private"},
          {"privateKey", "k"},
          {"projectKey", "PRJ-1"},
          {"list", JsonValue::array({{{"password", "p"}, {"name", "n"}}})}}},
    };
    JsonValue expected = {{"kept", {{"projectKey", "PRJ-1"}, {"list", JsonValue::array({{{"name", "n"}}})}}}};
    EXPECT_EQ(AiWorkEventSpool::sanitizeDiagnosticValue(value), expected);

    // Text that is not UTF-8, in a value or a key, is repaired so it can be stored.
    JsonValue clean =
        AiWorkEventSpool::sanitizeDiagnosticValue({{"note", std::string("ok\xFF\xFE")}, {std::string("k\xC3"), "v"}});
    ASSERT_TRUE(dumpCompact(clean).has_value());
    EXPECT_EQ(clean["note"].get<std::string>().substr(0, 2), "ok");
}

TEST(Scrubber, BoundsLengthWidthAndDepth) {
    EXPECT_EQ(scrub(std::string(5000, 'x')), std::string(4000, 'x'));
    // The cut counts characters, not bytes, and never splits one: a
    // three-byte letter, an accent written as a separate mark, a flag.
    EXPECT_EQ(scrub(repeat("ự", 5000)), repeat("ự", 4000));
    EXPECT_EQ(scrub(std::string(3999, 'a') + "e\u0301tail"), std::string(3999, 'a') + "e\u0301");
    EXPECT_EQ(scrub(repeat("🇻🇳", 4001)), repeat("🇻🇳", 4000));

    JsonValue wide = JsonValue::array();
    JsonValue wideObject = JsonValue::object();
    for (int i = 0; i < 60; ++i) {
        wide.push_back(i);
        wideObject["k" + std::to_string(100 + i)] = i;
    }
    EXPECT_EQ(AiWorkEventSpool::sanitizeDiagnosticValue(wide).back(), 49);
    EXPECT_EQ(AiWorkEventSpool::sanitizeDiagnosticValue(wideObject).size(), 50u);

    // The value itself is level 0: containers five levels down are replaced,
    // while text and numbers at any depth stay.
    JsonValue deep = {{"l1", {{"l2", {{"l3", {{"l4", {{"l5", {{"l6", 1}}}, {"text", "kept"}, {"n", 5}}}}}}}}}};
    JsonValue expected = {
        {"l1", {{"l2", {{"l3", {{"l4", {{"l5", "[TRUNCATED_DEPTH]"}, {"text", "kept"}, {"n", 5}}}}}}}}}};
    EXPECT_EQ(AiWorkEventSpool::sanitizeDiagnosticValue(deep), expected);
}

}  // namespace
}  // namespace palisor
