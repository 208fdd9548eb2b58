// HistoryHandler against the real service library on a temporary root: runs
// recorded through the service's history come back through the plug-in, the
// failed-move list with its reasons, and engine_set changes the stored
// settings and writes its audit events; update_source_set stores the source
// by the service's rules and engine_get tells what the last updates did.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "history_handler.h"
#include "tavo/tavoav_engine.h"
#include "tavo/tavoav_history.h"
#include "temp_root.h"

using TAVO::APIRequest;
using TAVO::APIResponse;
using TAVO::AntiVirus::HistoryHandler;

namespace {

class HistoryStoreTest : public TempRootTest {
protected:
    void SetUp() override {
        TempRootTest::SetUp();
        unsetenv("REMOTE_USER");
        unsetenv("REMOTE_ADDR");
    }
    void TearDown() override {
        unsetenv("REMOTE_USER");
        TempRootTest::TearDown();
    }

    APIResponse Call(const char* szMethod, void (HistoryHandler::*member)() const,
                     Json::Value params = Json::Value(Json::objectValue)) {
        APIRequest req(params);
        APIResponse resp;
        HistoryHandler handler(&req, &resp, szMethod);
        (handler.*member)();
        EXPECT_EQ(resp.AnswerCount(), 1);
        return resp;
    }
    Json::Value List(int start, int limit) {
        Json::Value params(Json::objectValue);
        params["start"] = start;
        params["limit"] = limit;
        APIResponse resp = Call("APIHistoryList_v1", &HistoryHandler::List, params);
        EXPECT_TRUE(resp.IsSuccess());
        return resp.Data();
    }
    // The events of the report, "module: text".
    std::vector<std::string> Events() {
        std::vector<std::string> events;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(Real(TAVOAV_REPORT_DB).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT module, eventText FROM report ORDER BY id", -1,
                                   &stmt, nullptr) == SQLITE_OK) {
                while (sqlite3_step(stmt) == SQLITE_ROW)
                    events.push_back(
                        std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) +
                        ": " + reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
            }
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return events;
    }
};

TEST_F(HistoryStoreTest, AnEmptyRootListsNoRuns) {
    Json::Value data = List(0, 10);
    EXPECT_EQ(data["total"], 0);
    EXPECT_EQ(data["runs"], Json::Value(Json::arrayValue));
}

TEST_F(HistoryStoreTest, RecordedRunsComeBackNewestFirstWithTheirDetections) {
    setenv("REMOTE_USER", "admin", 1);
    int64_t first = AVHistoryBegin(AVHIST_KIND_CUSTOM, getpid());
    ASSERT_GT(first, 0);
    const char* rgTargets[] = {"/volume1/docs", "relative/path"};
    ASSERT_EQ(AVHistoryAddTargets(first, rgTargets, 2), 0);
    ASSERT_EQ(AVHistoryAddDetection(first, "/volume1/docs/a.exe", "Eicar-Test-Signature",
                                    AVHIST_QUARANTINED),
              0);
    ASSERT_EQ(AVHistoryAddDetection(first, "/volume1/docs/b.exe", "Eicar-Test-Signature",
                                    AVHIST_MOVE_FAILED),
              0);
    AVHIST_COUNTERS counters{10, 10, 2, 1, 1, 0, 0};
    ASSERT_EQ(AVHistoryEnd(first, AVHIST_COMPLETED, nullptr, &counters), 0);
    unsetenv("REMOTE_USER");
    ASSERT_GT(AVHistoryRecordFailed(AVHIST_KIND_FULL, "another scan is running"), 0);

    Json::Value data = List(0, 10);
    EXPECT_EQ(data["total"], 2);
    ASSERT_EQ(data["runs"].size(), 2u);
    const Json::Value& failed = data["runs"][0];
    EXPECT_EQ(failed["kind"], "full");
    EXPECT_EQ(failed["outcome"], "failed");
    EXPECT_EQ(failed["reason"], "another scan is running");
    EXPECT_EQ(failed["startedBy"], "local");
    EXPECT_NE(failed["endTime"], "");
    const Json::Value& custom = data["runs"][1];
    EXPECT_EQ(custom["id"], Json::Int64(first));
    EXPECT_EQ(custom["startedBy"], "user admin");
    EXPECT_EQ(custom["targets"][1], "relative/path");
    EXPECT_EQ(custom["outcome"], "completed");
    EXPECT_EQ(custom["scanned"], 10);
    EXPECT_EQ(custom["failedMoves"], 1);
    EXPECT_EQ(custom["reason"], "");

    Json::Value params(Json::objectValue);
    params["id"] = Json::Int64(first);
    APIResponse resp = Call("APIHistoryGet_v1", &HistoryHandler::Get, params);
    ASSERT_TRUE(resp.IsSuccess());
    const Json::Value& detections = resp.Data()["detections"];
    ASSERT_EQ(detections.size(), 2u);
    EXPECT_EQ(detections[0]["path"], "/volume1/docs/a.exe");
    EXPECT_EQ(detections[0]["action"], "quarantined");
    EXPECT_EQ(detections[1]["action"], "move failed");

    params["id"] = Json::Int64(first + 100);
    EXPECT_EQ(Call("APIHistoryGet_v1", &HistoryHandler::Get, params).ErrorCode(), 120);
}

TEST_F(HistoryStoreTest, FailedMovesListTheServiceListWithReasons) {
    // A move that fails: the file is not on a volume.
    WriteFile(Real("/data/x.exe"), "x");
    EXPECT_NE(AVQuarantinePutFile("/data/x.exe", "Eicar-Test-Signature"), AVQ_ERR_OK);
    Json::Value params(Json::objectValue);
    params["start"] = 0;
    params["limit"] = 10;
    APIResponse resp = Call("APIHistoryFailedMoves_v1", &HistoryHandler::FailedMoves, params);
    ASSERT_TRUE(resp.IsSuccess());
    EXPECT_EQ(resp.Data()["total"], 1);
    EXPECT_EQ(resp.Data()["items"][0]["path"], "/data/x.exe");
    EXPECT_EQ(resp.Data()["items"][0]["threat"], "Eicar-Test-Signature");
    EXPECT_EQ(resp.Data()["items"][0]["reason"], "no such volume");
}

TEST_F(HistoryStoreTest, EngineSetStoresTheSettingsAndTellsWhoChangedThem) {
    APIResponse resp = Call("APIHistoryEngineGet_v1", &HistoryHandler::EngineGet);
    ASSERT_TRUE(resp.IsSuccess());
    EXPECT_EQ(resp.Data()["scanArchives"], true);
    EXPECT_EQ(resp.Data()["maxFileSizeMB"], 100);
    EXPECT_EQ(resp.Data()["scanWorkers"], 0);
    EXPECT_EQ(resp.Data()["definitionsVersion"], "");

    setenv("REMOTE_USER", "admin", 1);
    Json::Value params(Json::objectValue);
    params["scanArchives"] = false;
    params["maxFileSizeMB"] = 300;
    params["scanWorkers"] = 3;
    ASSERT_TRUE(Call("APIHistoryEngineSet_v1", &HistoryHandler::EngineSet, params).IsSuccess());

    resp = Call("APIHistoryEngineGet_v1", &HistoryHandler::EngineGet);
    EXPECT_EQ(resp.Data()["scanArchives"], false);
    EXPECT_EQ(resp.Data()["maxFileSizeMB"], 300);
    EXPECT_EQ(resp.Data()["scanWorkers"], 3);
    EXPECT_EQ(ReadFile(Real(TAVOAV_SCANNER_CONF_FILE)), "scanThreads=3\n");
    EXPECT_EQ(
        Events(),
        (std::vector<std::string>{
            "config: Configuration changed by user admin: scan archives from on to off",
            "config: Configuration changed by user admin: maximum file size from 100 MB to 300 MB",
            "config: Configuration changed by user admin: scan workers from one per CPU to 3",
        }));

    // The same values again change nothing and tell nothing.
    ASSERT_TRUE(Call("APIHistoryEngineSet_v1", &HistoryHandler::EngineSet, params).IsSuccess());
    EXPECT_EQ(Events().size(), 3u);
}

TEST_F(HistoryStoreTest, UpdateSourceSetStoresTheSourceAndRefusesWhatTheServiceRefuses) {
    APIResponse resp = Call("APIHistoryUpdateSourceGet_v1", &HistoryHandler::UpdateSourceGet);
    ASSERT_TRUE(resp.IsSuccess());
    EXPECT_EQ(resp.Data()["source"], "folder");
    EXPECT_EQ(resp.Data()["mirrorDir"], TAVOAV_MIRROR_DIR);
    EXPECT_EQ(resp.Data()["urls"], Json::Value(Json::arrayValue));
    EXPECT_EQ(resp.Data()["intervalHours"], 0);
    EXPECT_EQ(resp.Data()["timeoutSeconds"], 120);
    EXPECT_EQ(resp.Data()["officialDatabases"], true);

    setenv("REMOTE_USER", "admin", 1);
    WriteFile(Real("/etc/crontab"), "SHELL=/bin/sh\n");
    Json::Value params(Json::objectValue);
    params["source"] = "http";
    params["urls"].append("http://127.0.0.1:1/extra.ndb");
    params["intervalHours"] = 6;
    params["timeoutSeconds"] = 5;
    ASSERT_TRUE(
        Call("APIHistoryUpdateSourceSet_v1", &HistoryHandler::UpdateSourceSet, params).IsSuccess());
    resp = Call("APIHistoryUpdateSourceGet_v1", &HistoryHandler::UpdateSourceGet);
    EXPECT_EQ(resp.Data()["source"], "http");
    EXPECT_EQ(resp.Data()["urls"][0], "http://127.0.0.1:1/extra.ndb");
    EXPECT_EQ(resp.Data()["intervalHours"], 6);
    EXPECT_NE(
        ReadFile(Real("/etc/crontab")).find("7 */6 * * * root " TAVOAV_SCANNER_PATH " --update\n"),
        std::string::npos);
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0],
              "config: Update source changed by user admin: source from folder to http; URLs from "
              "(none) to "
              "http://127.0.0.1:1/extra.ndb; update interval from off to every 6 hours; timeout "
              "from 120 s to 5 s");

    // Each value the service refuses answers 120 and changes nothing, the
    // valid values given beside it included.
    const std::string stored = ReadFile(Real(TAVOAV_UPDATE_CONF_FILE));
    const std::string crontab = ReadFile(Real("/etc/crontab"));
    std::vector<std::pair<const char*, Json::Value>> rgBad = {
        {"intervalHours", 5},
        {"intervalHours", -6},
        {"timeoutSeconds", 4},
        {"source", "ftp"},
        {"mirrorDir", "/volume1/../etc"},
        {"mirrorDir", "relative"},
        {"proxy", "http://user:secret@proxy.lan:3128"},
        {"proxy", "socks5://proxy.lan:1080"},
        {"databaseMirror", "-oProxyCommand=x"},
        {"privateMirror", "mirror.lan\nDatabaseMirror evil"},
    };
    for (const char* szUrl : {"ftp://m.lan/a.ndb", "http://m.lan/a.exe", "http://user@m.lan/a.ndb",
                              "http://m.lan/a.ndb\nExcludeDatabase main", "http://m.lan/\"a.ndb"}) {
        Json::Value urls(Json::arrayValue);
        urls.append(szUrl);
        rgBad.emplace_back("urls", urls);
    }
    rgBad.emplace_back("urls", Json::Value(Json::arrayValue));  // an http source needs a URL
    for (const auto& [szName, value] : rgBad) {
        Json::Value bad(Json::objectValue);
        bad[szName] = value;
        bad["intervalHours"] =
            bad.isMember("intervalHours") ? bad["intervalHours"] : Json::Value(12);
        EXPECT_EQ(
            Call("APIHistoryUpdateSourceSet_v1", &HistoryHandler::UpdateSourceSet, bad).ErrorCode(),
            120)
            << szName << " " << value.toStyledString();
    }
    EXPECT_EQ(ReadFile(Real(TAVOAV_UPDATE_CONF_FILE)), stored);
    EXPECT_EQ(ReadFile(Real("/etc/crontab")), crontab);
    EXPECT_EQ(Events().size(), 1u);
}

TEST_F(HistoryStoreTest, EngineGetTellsTheLastUpdateAndTheLastFailure) {
    Json::Value resp = Call("APIHistoryEngineGet_v1", &HistoryHandler::EngineGet).Data();
    EXPECT_EQ(resp["lastUpdate"]["result"], "");
    EXPECT_EQ(resp["lastFailedUpdate"]["time"], "");

    // A mirror nothing listens on: the update fails with its reason.
    Json::Value params(Json::objectValue);
    params["source"] = "http";
    params["urls"].append("http://127.0.0.1:1/extra.ndb");
    params["timeoutSeconds"] = 5;
    ASSERT_TRUE(
        Call("APIHistoryUpdateSourceSet_v1", &HistoryHandler::UpdateSourceSet, params).IsSuccess());
    EXPECT_NE(AVUpdate_m(), 0);
    TAVOAV_UPDATE_FACTS facts;
    ASSERT_EQ(AVUpdateFactsGet(&facts), 0);
    ASSERT_STRNE(facts.szLastFailureReason, "");

    resp = Call("APIHistoryEngineGet_v1", &HistoryHandler::EngineGet).Data();
    EXPECT_EQ(resp["lastUpdate"]["result"], "failed");
    EXPECT_EQ(resp["lastUpdate"]["reason"], facts.szLastFailureReason);
    EXPECT_EQ(resp["lastUpdate"]["time"].asString().size(), 19u);
    EXPECT_EQ(resp["lastFailedUpdate"]["time"], resp["lastUpdate"]["time"]);
    EXPECT_EQ(resp["lastFailedUpdate"]["reason"], facts.szLastFailureReason);
    EXPECT_EQ(resp["lastSuccessfulUpdate"]["time"], "");
}

}  // namespace
