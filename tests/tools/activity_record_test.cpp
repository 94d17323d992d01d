// Each tool call leaves one record in the activity log: what was asked, of
// which workspace, and how it ended; never a body, a token or a value.
#include <gmock/gmock.h>

#include <sstream>

#include "bridge/activity/activity_log.h"
#include "tests/tools/tools_fixture.h"

namespace palisor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class ActivityRecords : public test::ToolsFixture {
protected:
    void SetUp() override {
        ToolsFixture::SetUp();
        log = std::make_shared<ActivityLog>(ActivityLog::Options{dir.path() + "/state/activity.jsonl"});
        server->setActivityLog(log);
    }

    // tools/call as an agent sends it, with its User-Agent.
    JsonValue call(const std::string& name, const JsonValue& arguments = JsonValue::object()) {
        std::string body = JsonValue{{"jsonrpc", "2.0"},
                                     {"id", 7},
                                     {"method", "tools/call"},
                                     {"params", {{"name", name}, {"arguments", arguments}}}}
                               .dump();
        return test::parseResponse(test::httpExchange(server->port(),
                                                      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                      "User-Agent: " +
                                                          userAgent +
                                                          "\r\n"
                                                          "Content-Length: " +
                                                          std::to_string(body.size()) + "\r\n\r\n" + body))
            .json;
    }

    std::vector<JsonValue> records() {
        log->flush();
        std::vector<JsonValue> out;
        std::istringstream lines(test::readFile(log->path()));
        for (std::string line; std::getline(lines, line);) out.push_back(JsonValue::parse(line));
        return out;
    }

    std::string userAgent = "claude-code/2.1 (Authorization: Bearer abc.DEF-123_~+/xyz==)";
    std::shared_ptr<ActivityLog> log;
};

// Each tool's answer, and the record it leaves.
TEST_F(ActivityRecords, EachToolAnswersAndLeavesOneScrubbedRecord) {
    authority.publishSkill("alpha-skill", "1.0.0", {{"SKILL.md", "# Alpha"}});
    JsonValue list = toolValue(call("bridge_list_workspaces"));
    ASSERT_EQ(list["workspaces"].size(), 1u);
    EXPECT_EQ(list["defaultWorkspaceId"], "demo-project");
    EXPECT_EQ(list["workspaces"][0]["workspaceRoot"], workspaceRoot);
    EXPECT_EQ(toolValue(call("authority_health"))["service"], "palisor-dev-authority");
    // Refused while logged out, by JSON-RPC and by the plain route alike; how
    // each is answered the endpoint's tests pin.
    call("authority_bootstrap");
    test::get(server->port(), "/bootstrap?projectKey=DEMO-PROJECT");
    login();
    const std::string password = "hunter2-in-the-body";
    const std::string queryValue = "query-value-never-kept";
    JsonValue bootstrap =
        call("authority_bootstrap", {{"traceId", "trace-given-0001"}, {"parentSpanId", "span-parent-0001"}});
    EXPECT_EQ(toolValue(bootstrap)["projectKey"], kProject);
    JsonValue catalog = toolValue(call("authority_list_operations", {{"workspaceRoot", workspaceRoot + "/"}}));
    EXPECT_TRUE(catalog["operations"].is_array());
    EXPECT_TRUE(catalog.contains("version"));
    call("authority_call_operation", {{"operationId", "dev.echo.post"},
                                      {"pathParams", {{"item", "notes"}, {"itemId", "n-1"}}},
                                      {"query", {{"mode", queryValue}}},
                                      {"body", {{"password", password}, {"note", "session=" + password}}}});
    call("authority_call_operation",
         {{"operationId", "dev.echo.get"}, {"pathParams", {{"item", "notes"}}}, {"query", {{"secret", queryValue}}}});
    call("authority_log_work_event", {{"event", test::workEvent("activity-event-0001", {{"summary", password}})}});
    call("authority_sync_skills", {{"skills", {"alpha-skill"}}});
    EXPECT_EQ(call("Authority_Health")["error"]["message"], "UNKNOWN_TOOL:Authority_Health");
    // Health passes the authority's answer through whatever its status; a
    // refusal of any other tool is the call's status and error.
    authority.failNext("GET", "/api/health", 503, {{"code", "DOWN"}, {"message", "maintenance"}});
    EXPECT_EQ(toolValue(call("authority_health"))["code"], "DOWN");
    authority.failNext("GET", "/api/authority", 503, {{"code", "DOWN"}, {"message", "maintenance"}});
    call("authority_bootstrap");
    server->setActivityLog(nullptr);  // recording off: nothing more is written
    call("authority_bootstrap");

    std::vector<JsonValue> all = records();
    ASSERT_EQ(all.size(), 13u);
    // The fields each record must (or, where null, must not) hold, in call order;
    // the operation's answer counts, not the catalogue's or the bridge's own events.
    const std::vector<JsonValue> expected = {
        {{"tool", "bridge_list_workspaces"}, {"status", nullptr}, {"error", nullptr}},
        {{"status", 200}, {"userAgent", "claude-code/2.1 (Authorization: [REDACTED])"}},
        {{"error", "BRIDGE_LOGIN_REQUIRED"}, {"workspaceId", "demo-project"}, {"status", nullptr}},
        {{"tool", "authority_bootstrap"}, {"error", "BRIDGE_LOGIN_REQUIRED"}},
        {{"projectKey", kProject},
         {"status", 200},
         {"traceId", "trace-given-0001"},
         {"parentSpanId", "span-parent-0001"}},
        {{"tool", "authority_list_operations"}, {"status", 200}},
        {{"operationId", "dev.echo.post"},
         {"method", "POST"},
         {"path", "/api/projects/DEMO-PROJECT/echo/notes/n-1"},
         {"queryNames", {"mode"}},
         {"status", 200}},
        {{"error", "QUERY_PARAM_NOT_ALLOWED:secret"}, {"operationId", "dev.echo.get"}},
        {{"tool", "authority_log_work_event"}, {"status", 201}},
        {{"skillsInstalled", 1}, {"skillsSkipped", 0}, {"status", nullptr}},
        {{"error", "UNKNOWN_TOOL:Authority_Health"}},
        {{"tool", "authority_health"}, {"status", 503}},
        {{"status", 503}, {"error", "maintenance"}},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        test::expectFields(all[i], expected[i]);
    }
    EXPECT_THAT(all[4].value("spanId", ""), StartsWith("span-bridge-"));
    EXPECT_THAT(all[4].value("causalId", ""), StartsWith("causal-"));
    EXPECT_GE(all[4]["durationMs"].get<double>(), 0.0);

    std::string bytes = test::readFile(log->path());
    for (const std::string& secret : {password, queryValue, std::string(kPassword),
                                      store->webToken(0).value_or("no token"), std::string("abc.DEF")})
        EXPECT_THAT(bytes, Not(HasSubstr(secret)));
}

}  // namespace
}  // namespace palisor
