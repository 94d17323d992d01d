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

TEST(Scrubber, RedactsBearerTokensJwtsAndUrlCredentials) {
    EXPECT_EQ(scrub("Authorization: Bearer abc.DEF-123_~+/xyz== then"), "Authorization: [REDACTED] then");
    EXPECT_EQ(scrub("two: bearer aaa, BEARER\u00A0bbb"), "two: [REDACTED], [REDACTED]");
    const std::string jwt =
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
    EXPECT_EQ(scrub("session=" + jwt + "; path=/"), "session=[REDACTED]; path=/");
    EXPECT_EQ(scrub("eyJabc.defghijkl.mnopqrstu"), "eyJabc.defghijkl.mnopqrstu");  // too short to be a token
    EXPECT_EQ(scrub("dial postgres://admin:pa55@db.example:5432/app now"),
              "dial postgres://[REDACTED]@db.example:5432/app now");
    EXPECT_EQ(scrub("https://example.com/a@b and mailto:x@y"), "https://example.com/a@b and mailto:x@y");
}

// A token or JWT that ends right before "://" reads as a URL's scheme; it
// must not take the scheme with it and leave the URL's credentials behind.
TEST(Scrubber, UrlCredentialsGoEvenWhenATokenTakesTheScheme) {
    EXPECT_EQ(scrub("failed with Bearer srv://admin:xpw@cluster0/ now"), "failed with [REDACTED]://[REDACTED]@cluster0/ now");
    EXPECT_EQ(scrub("Bearer abc/x://u:p@h"), "[REDACTED]://[REDACTED]@h");
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fw";
    EXPECT_EQ(scrub(jwt + "://user:secret@db"), "[REDACTED]://[REDACTED]@db");
    // A token in a URL's user or password goes with the credentials.
    EXPECT_EQ(scrub("https://Bearer:" + jwt + "@h/p"), "https://[REDACTED]@h/p");
    for (const std::string& text : {std::string("Bearer http://u:p@h"), "x " + jwt + "://a:b@c"}) {
        std::string once = scrub(text);
        EXPECT_EQ(once.find(":p@"), std::string::npos) << once;
        EXPECT_EQ(once.find(":b@"), std::string::npos) << once;
        EXPECT_EQ(scrub(once), once);
    }
}

TEST(Scrubber, DropsSensitiveAndProhibitedKeysAtEveryLevel) {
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

TEST(Scrubber, RepairsTextThatIsNotUtf8SoItCanBeStored) {
    JsonValue value = {{"note", std::string("ok\xFF\xFE")}, {std::string("k\xC3"), "v"}};
    JsonValue clean = AiWorkEventSpool::sanitizeDiagnosticValue(value);
    ASSERT_TRUE(dumpCompact(clean).has_value());
    EXPECT_EQ(clean["note"].get<std::string>().substr(0, 2), "ok");
}

}  // namespace
}  // namespace palisor
