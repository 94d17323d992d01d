// Each tool call leaves one record in the activity log: what was asked, of
// which workspace, and how it ended; never a body, a token or a value.
#include <gmock/gmock.h>

#include <sstream>

#include "bridge/activity/activity_log.h"
#include "bridge/common/time.h"
#include "tests/tools/tools_fixture.h"

namespace palisor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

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
        return test::parseResponse(test::httpExchange(server->port(), "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                                      "User-Agent: " + userAgent + "\r\n"
                                                                      "Content-Length: " + std::to_string(body.size()) +
                                                                      "\r\n\r\n" + body))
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

TEST_F(ActivityRecords, EachToolLeavesOneScrubbedRecord) {
    authority.publishSkill("alpha-skill", "1.0.0", {{"SKILL.md", "# Alpha"}});
    call("bridge_list_workspaces");
    call("authority_health");
    call("authority_bootstrap");  // not logged in yet
    login();
    const std::string password = "hunter2-in-the-body";
    const std::string queryValue = "query-value-never-kept";
    call("authority_bootstrap", {{"traceId", "trace-given-0001"}, {"parentSpanId", "span-parent-0001"}});
    call("authority_list_operations");
    call("authority_call_operation",
         {{"operationId", "dev.echo.post"},
          {"pathParams", {{"item", "notes"}, {"itemId", "n-1"}}},
          {"query", {{"mode", queryValue}}},
          {"body", {{"password", password}, {"note", "session=" + password}}}});
    call("authority_call_operation", {{"operationId", "dev.echo.get"}, {"pathParams", {{"item", "notes"}}},
                                      {"query", {{"secret", queryValue}}}});
    call("authority_log_work_event", {{"event", test::workEvent("activity-event-0001", {{"summary", password}})}});
    call("authority_sync_skills", {{"skills", {"alpha-skill"}}});
    call("Authority_Health");
    userAgent = std::string(150, 'u');
    call("authority_bootstrap");
    test::get(server->port(), std::string("/bootstrap?projectKey=") + kProject);

    std::vector<JsonValue> all = records();
    ASSERT_EQ(all.size(), 12u);
    auto tool = [&](std::size_t i) { return all[i].value("tool", ""); };
    EXPECT_EQ(tool(0), "bridge_list_workspaces");
    EXPECT_FALSE(all[0].contains("status"));
    EXPECT_FALSE(all[0].contains("error"));
    EXPECT_EQ(all[1]["status"], 200);
    EXPECT_EQ(all[1]["userAgent"], "claude-code/2.1 (Authorization: [REDACTED])");

    EXPECT_EQ(all[2]["error"], "BRIDGE_LOGIN_REQUIRED");
    EXPECT_EQ(all[2]["workspaceId"], "demo-project");
    EXPECT_FALSE(all[2].contains("status"));  // no exchange was made

    EXPECT_EQ(all[3]["projectKey"], kProject);
    EXPECT_EQ(all[3]["status"], 200);
    EXPECT_EQ(all[3]["traceId"], "trace-given-0001");
    EXPECT_EQ(all[3]["parentSpanId"], "span-parent-0001");
    EXPECT_THAT(all[3].value("spanId", ""), ::testing::StartsWith("span-bridge-"));
    EXPECT_THAT(all[3].value("causalId", ""), ::testing::StartsWith("causal-"));
    std::string time = all[3]["time"];
    EXPECT_TRUE(parseIsoTime(time) && time.size() == 24 && time[19] == '.') << time;  // milliseconds, UTC
    EXPECT_GE(all[3]["durationMs"].get<double>(), 0.0);

    EXPECT_EQ(tool(4), "authority_list_operations");
    EXPECT_EQ(all[4]["status"], 200);

    // The operation's answer, not the catalogue's or the bridge's own events.
    EXPECT_EQ(all[5]["operationId"], "dev.echo.post");
    EXPECT_EQ(all[5]["method"], "POST");
    EXPECT_EQ(all[5]["path"], "/api/projects/DEMO-PROJECT/echo/notes/n-1");
    EXPECT_EQ(all[5]["queryNames"], JsonValue::array({"mode"}));
    EXPECT_EQ(all[5]["status"], 200);
    EXPECT_EQ(all[6]["error"], "QUERY_PARAM_NOT_ALLOWED:secret");
    EXPECT_EQ(all[6]["operationId"], "dev.echo.get");

    EXPECT_EQ(tool(7), "authority_log_work_event");
    EXPECT_EQ(all[7]["status"], 201);
    EXPECT_EQ(all[8]["skillsInstalled"], 1);
    EXPECT_EQ(all[8]["skillsSkipped"], 0);
    EXPECT_FALSE(all[8].contains("status"));
    EXPECT_EQ(all[9]["error"], "UNKNOWN_TOOL:Authority_Health");
    EXPECT_EQ(all[10]["userAgent"].get<std::string>().size(), 100u);
    // The plain route is a tool call too.
    EXPECT_EQ(tool(11), "authority_bootstrap");
    EXPECT_EQ(all[11]["status"], 200);

    std::string bytes = test::readFile(log->path());
    for (const std::string& secret :
         {password, queryValue, std::string(kPassword), store->webToken(0).value_or("no token"), std::string("abc.DEF")})
        EXPECT_THAT(bytes, Not(HasSubstr(secret)));
}

TEST_F(ActivityRecords, TheAuthoritysRefusalIsTheCallsStatus) {
    login();
    authority.failNext("GET", "/api/authority", 503, {{"code", "DOWN"}, {"message", "maintenance"}});
    call("authority_bootstrap");
    // Recording off: nothing more is written.
    server->setActivityLog(nullptr);
    call("authority_bootstrap");
    std::vector<JsonValue> all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["status"], 503);
    EXPECT_EQ(all[0]["error"], "maintenance");
}

}  // namespace
}  // namespace palisor
