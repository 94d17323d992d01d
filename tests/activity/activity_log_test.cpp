// The local activity log: its stored form, its writer and its readers.
#include "bridge/activity/activity_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "bridge/common/atomic_file.h"
#include "bridge/common/json.h"
#include "tests/support/temp_dir.h"

namespace palisor {
namespace {

using namespace std::chrono_literals;
using test::readFile;
using test::TempDir;
using test::writeFile;

ActivityRecord call(const std::string& tool, const std::string& workspace = "ws-1") {
    ActivityRecord record;
    record.time = std::chrono::system_clock::now();
    record.tool = tool;
    record.workspaceId = workspace;
    record.durationMs = 1.5;
    return record;
}

std::vector<std::string> tools(const std::vector<ActivityRecord>& records) {
    std::vector<std::string> out;
    for (const ActivityRecord& record : records) out.push_back(record.dropped ? "dropped" : record.tool);
    return out;
}

std::vector<std::string> lines(const std::string& bytes) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(bytes.substr(start, end - start));
    return out;
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(ActivityLog, StoresEveryFieldScrubbedAndNoSecret) {
    TempDir dir;
    std::string path = dir.file("a/b/activity.jsonl");
    // Each text field carries a secret in one of the scrubber's shapes.
    ActivityRecord record = call("authority_call_operation");
    record.time = std::chrono::system_clock::time_point(1796644535123ms + 400us);
    record.durationMs = 12.34567;
    record.projectKey = "PRJ";
    record.operationId = "tasks.list";
    record.method = "GET";
    record.path = "/projects/PRJ/tasks?access_token=abc.def";
    record.queryNames = {"status", "password=hunter2"};
    record.skillsInstalled = 3;
    record.skillsSkipped = 0;
    record.status = 200;
    record.error = "AUTH_FAILED Authorization: Bearer s3cr3t-Tok";
    record.traceId = "trace eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fw";
    record.userAgent = "agent/1 postgres://admin:pa55w0rd@db " + std::string(150, 'x');
    ActivityRecord vietnamese = call("authority_sync_skills", "dự-án");
    vietnamese.time = record.time;
    vietnamese.userAgent = std::string(98, 'a') + "ựựự";
    {
        ActivityLog log({path});
        log.append(record);
        log.append(vietnamese);
    }  // the destructor drains the queue
    // Compact, keys sorted, milliseconds; user agents cut to 100 characters
    // after scrubbing, and by characters: none is split.
    const std::string expected[] = {
        R"({"durationMs":12.346,"error":"AUTH_FAILED Authorization: [REDACTED]","method":"GET",)"
        R"("operationId":"tasks.list","path":"/projects/PRJ/tasks?access_token=[REDACTED]","projectKey":"PRJ",)"
        R"("queryNames":["status","password=[REDACTED]"],"skillsInstalled":3,"skillsSkipped":0,"status":200,)"
        R"("time":"2026-12-07T11:55:35.123Z","tool":"authority_call_operation","traceId":"trace [REDACTED]",)"
        R"("userAgent":"agent/1 postgres://[REDACTED]@db )" +
            std::string(67, 'x') + R"(","workspaceId":"ws-1"})",
        R"({"durationMs":1.5,"time":"2026-12-07T11:55:35.123Z","tool":"authority_sync_skills","userAgent":")" +
            std::string(98, 'a') + R"(ựự","workspaceId":"dự-án"})"};
    std::vector<ActivityRecord> read = readActivity(path, 10);
    EXPECT_EQ(lines(readFile(path)), std::vector<std::string>(expected, expected + 2));
    ASSERT_EQ(read.size(), 2u);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(*dumpCompact(activityRecordJson(read[i])), expected[i]);  // read back whole
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_EQ(modeOf(dir.file("a/b")), 0700);
    EXPECT_EQ(modeOf(dir.file("a")), 0700);
}

TEST(ActivityLog, TightensAWiderFileAndNeverGluesARecordToATornLine) {
    TempDir dir;
    std::string path = dir.file("activity.jsonl");
    {
        ActivityLog log({path});
        log.append(call("first"));
    }
    // A crash inside a write leaves a torn last line.
    std::string whole = readFile(path);
    writeFile(path, whole + whole.substr(0, 30));
    ::chmod(path.c_str(), 0644);
    {
        ActivityLog log({path});
        log.append(call("after"));
    }
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_EQ(tools(readActivity(path, 10)), (std::vector<std::string>{"first", "after"}));
    std::vector<std::string> stored = lines(readFile(path));
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[1], whole.substr(0, 30));
}

TEST(ActivityLog, RotatesOnceKeepingOneOlderFileAndLosingNothing) {
    TempDir dir;
    std::string path = dir.file("activity.jsonl");
    std::size_t lineBytes = dumpCompact(activityRecordJson(call("t0")))->size() + 1;
    {
        ActivityLog log({path, 1024, 6 * lineBytes - 1});
        for (int i = 0; i < 10; ++i) log.append(call("t" + std::to_string(i)));
    }
    EXPECT_EQ(lines(readFile(path + ".1")).size(), 6u);
    EXPECT_EQ(lines(readFile(path)).size(), 4u);
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_EQ(tools(readActivity(path, 100)),
              (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9"}));
    EXPECT_EQ(tools(readActivity(path, 3)), (std::vector<std::string>{"t7", "t8", "t9"}));
}

TEST(ActivityLog, TwoWritersOnOneFileRotateOnceAndTearNoLine) {
    TempDir dir;
    std::string path = dir.file("activity.jsonl");
    constexpr int kEach = 300;
    std::size_t lineBytes = dumpCompact(activityRecordJson(call("a-000")))->size() + 1;
    std::uint64_t rotateAt = 2 * kEach * lineBytes * 6 / 10;
    {
        ActivityLog first({path, 4096, rotateAt});
        ActivityLog second({path, 4096, rotateAt});
        std::thread other([&] {
            for (int i = 0; i < kEach; ++i) second.append(call("b-" + std::to_string(100 + i)));
        });
        for (int i = 0; i < kEach; ++i) first.append(call("a-" + std::to_string(100 + i)));
        other.join();
    }
    std::size_t stored = lines(readFile(path)).size() + lines(readFile(path + ".1")).size();
    EXPECT_EQ(stored, 2u * kEach);
    std::vector<std::string> read = tools(readActivity(path, 10 * kEach));
    EXPECT_EQ(std::set<std::string>(read.begin(), read.end()).size(), 2u * kEach);
}

TEST(ActivityLog, AFullQueueLeavesOneMarkerCountingWhatItDropped) {
    TempDir dir;
    std::string path = dir.file("activity.jsonl");
    ActivityLog log({path, 2});
    {
        // The writer waits for this lock before it writes.
        ExclusiveFileLock held(path + ".lock");
        for (int i = 0; i < 10; ++i) log.append(call("t" + std::to_string(i)));
        std::this_thread::sleep_for(50ms);
    }
    log.flush();
    log.append(call("later"));
    log.flush();
    std::vector<ActivityRecord> read = readActivity(path, 100);
    ASSERT_GE(read.size(), 4u);
    // The writer took at most a full queue before it waited; the queue then held two more.
    std::int64_t dropped = read[read.size() - 2].dropped;
    EXPECT_EQ(static_cast<std::int64_t>(read.size()) - 2 + dropped, 10);
    EXPECT_GE(dropped, 6);
    EXPECT_EQ(read.back().tool, "later");
    EXPECT_FALSE(log.lastError());
}

TEST(ActivityLog, AFailedWriteIsReportedAndTheWriterGoesOn) {
    TempDir dir;
    writeFile(dir.file("state"), "a file where the folder belongs");
    std::vector<std::optional<std::string>> told;  // written on the writer's thread, read after flush
    ActivityLog log({dir.file("state/activity.jsonl"), 1024, 5 * 1024 * 1024,
                     [&](const std::optional<std::string>& problem) { told.push_back(problem); }});
    log.append(call("lost"));
    log.append(call("lost too"));
    log.flush();
    ASSERT_TRUE(log.lastError());
    EXPECT_NE(log.lastError()->find(dir.file("state")), std::string::npos) << *log.lastError();
    ::unlink(dir.file("state").c_str());
    log.append(call("kept"));
    log.flush();
    EXPECT_FALSE(log.lastError());
    // Once when writes begin to fail, once when they work again.
    ASSERT_EQ(told.size(), 2u);
    EXPECT_TRUE(told[0] && told[0]->find(dir.file("state")) != std::string::npos);
    EXPECT_FALSE(told[1]);
    EXPECT_EQ(tools(readActivity(dir.file("state/activity.jsonl"), 10)), std::vector<std::string>{"kept"});
}

TEST(ActivityFollower, ReturnsEveryLineOnceAcrossRotationsAndHoldsAPartialLine) {
    TempDir dir;
    std::string path = dir.file("activity.jsonl");
    writeFile(path, "{\"before\":1}\n");
    ActivityFollower fromEnd(path, true);
    ActivityFollower follower(dir.file("activity.jsonl"), false);
    std::size_t lineBytes = dumpCompact(activityRecordJson(call("t00")))->size() + 1;
    std::vector<std::string> seen;
    std::vector<std::string> tailSeen;
    {
        ActivityLog log({path, 1024, 3 * lineBytes});
        for (int i = 10; i < 30; ++i) {
            log.append(call("t" + std::to_string(i)));
            if (i % 2) continue;  // two lines between polls, sometimes across a rotation
            log.flush();
            for (std::string& line : follower.poll()) seen.push_back(line);
            for (std::string& line : fromEnd.poll()) tailSeen.push_back(line);
        }
    }
    for (std::string& line : follower.poll()) seen.push_back(line);
    ASSERT_EQ(seen.size(), 21u);
    EXPECT_EQ(seen[0], "{\"before\":1}");
    for (int i = 1; i < 21; ++i)
        EXPECT_EQ(parseActivityRecord(*parseJson(seen[i]))->tool, "t" + std::to_string(9 + i)) << seen[i];
    EXPECT_EQ(tailSeen.size(), 19u);  // began at the end; its last poll came before the last line

    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(::write(fd, "{\"half", 6), 6);
    EXPECT_TRUE(follower.poll().empty());
    ASSERT_EQ(::write(fd, "\":2}\n", 5), 5);
    ::close(fd);
    EXPECT_EQ(follower.poll(), std::vector<std::string>{"{\"half\":2}"});
}

TEST(ActivityReading, FiltersAgesAndSettings) {
    auto now = std::chrono::system_clock::now();
    ActivityRecord ok = call("authority_get_context", "ws-1");
    ok.projectKey = "PRJ";
    ok.status = 200;
    ok.time = now - 2h;
    ActivityRecord rejected = ok;
    rejected.status = 404;
    ActivityRecord errored = ok;
    errored.error = "BRIDGE_LOGIN_REQUIRED";
    errored.status.reset();
    errored.time = now;
    ActivityRecord marker;
    marker.time = now - 3h;
    marker.dropped = 4;
    struct Case {
        ActivityFilter filter;
        std::vector<bool> matches;  // ok, rejected, errored, marker
    } cases[] = {
        {{"", std::nullopt, false}, {true, true, true, true}},
        {{"ws-1", std::nullopt, false}, {true, true, true, true}},
        {{"PRJ", std::nullopt, false}, {true, true, true, true}},
        {{"ws", std::nullopt, false}, {false, false, false, true}},
        {{"", std::nullopt, true}, {false, true, true, true}},
        {{"", now - 1h, false}, {false, false, true, false}},
    };
    for (const Case& c : cases) {
        std::vector<bool> got;
        for (const ActivityRecord* record : {&ok, &rejected, &errored, &marker})
            got.push_back(c.filter.matches(*record));
        EXPECT_EQ(got, c.matches) << c.filter.workspace << c.filter.failedOnly;
    }

    const std::map<std::string, std::optional<std::int64_t>> ages = {
        {"30s", 30},          {"10m", 600},           {"2h", 7200},          {"1d", 86400},
        {"0m", std::nullopt}, {"-1h", std::nullopt},  {"h", std::nullopt},   {"10", std::nullopt},
        {"1w", std::nullopt}, {"1.5h", std::nullopt}, {" 1h", std::nullopt}, {"99999999999d", std::nullopt}};
    for (const auto& [text, seconds] : ages) {
        std::optional<std::chrono::seconds> age = parseActivityAge(text);
        EXPECT_EQ(age ? std::optional<std::int64_t>(age->count()) : std::nullopt, seconds) << text;
    }

    for (const char* off : {"off", "OFF", " no", "0", "false"}) EXPECT_FALSE(activityEnabled(std::string(off))) << off;
    for (const char* on : {"on", "1", "", "yes"}) EXPECT_TRUE(activityEnabled(std::string(on))) << on;
    EXPECT_TRUE(activityEnabled(std::nullopt));
}

TEST(ActivityReading, SkipsWhatIsNotARecordAndReadsOnlyTheTailOfAHugeFile) {
    TempDir dir;
    std::string path = dir.file("activity.jsonl");
    std::string good = *dumpCompact(activityRecordJson(call("kept")));
    writeFile(path + ".1", good + "\nnot json\n{\"tool\":\"no time\"}\n[1]\n");
    std::string huge(kActivityReadCap, 'x');
    writeFile(path, R"({"time":"2026-01-01T00:00:00Z","tool":"head"})"
                    "\n" +
                        huge + "\n" + good + "\n" + good.substr(0, 20));
    EXPECT_EQ(tools(readActivity(path, 10)), (std::vector<std::string>{"kept", "kept"}));
}

}  // namespace
}  // namespace palisor
