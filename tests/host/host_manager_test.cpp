#include <unistd.h>

#include <fstream>
#include <string>

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Record.h>
#include <gtest/gtest.h>

#include "host/host_manager.h"
#include "host/paths.h"
#include "support/temp_root.h"

namespace {

class Log_Capture : public ACE_Log_Msg_Callback {
public:
    Log_Capture() {
        ACE_LOG_MSG->msg_callback(this);
        ACE_LOG_MSG->set_flags(ACE_Log_Msg::MSG_CALLBACK);
    }
    ~Log_Capture() override {
        ACE_LOG_MSG->clr_flags(ACE_Log_Msg::MSG_CALLBACK);
        ACE_LOG_MSG->msg_callback(nullptr);
    }
    void log(ACE_Log_Record& record) override { text += record.msg_data(); }

    std::string text;
};

void write_file(const std::string& path, const std::string& text) {
    ASSERT_EQ(0, make_directories(path.substr(0, path.rfind('/')), 0755));
    std::ofstream(path) << text;
}

class Host_Manager_Test : public ::testing::Test {
protected:
    void TearDown() override {
        // Leave no settings of this root behind for other tests.
        ::unlink(Host_Manager::settings_path().c_str());
        Host_Manager::instance()->reload();
    }

    Temp_Root root_;
};

}  // namespace

TEST_F(Host_Manager_Test, ReadsTheSettingsFile) {
    write_file(root_.file("host.key"),
               "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n");
    write_file(Host_Manager::settings_path(),
               R"({"backup_server": {"host": "127.0.0.1", "port": 41234, "ssl": true},
                 "rsa_private_key_file": ")" +
                   root_.file("host.key") + R"(",
                 "access_key": "host-key", "node_access_key": "node-key",
                 "on_backupd": true, "ca_file": "/ca.pem", "later_key": [1]})");
    EXPECT_EQ(root_.path() + "/etc/opt/velmora/tarnvik3/host.json", Host_Manager::settings_path());

    Host_Manager* host = Host_Manager::instance();
    ASSERT_TRUE(host->reload());
    EXPECT_TRUE(host->on_backupd());
    EXPECT_EQ("host-key", host->access_key());
    EXPECT_EQ("node-key", host->node_access_key());
    EXPECT_EQ("127.0.0.1", host->backupd_host());
    EXPECT_EQ(41234, host->backupd_port());
    EXPECT_TRUE(host->backupd_ssl());
    EXPECT_EQ("/ca.pem", host->ca_file());
    EXPECT_EQ(root_.file("host.key"), host->rsa_prvkey_file());
    EXPECT_NE(std::string::npos, host->rsa_prvkey().str().find("BEGIN PRIVATE KEY"));
}

TEST_F(Host_Manager_Test, MissingFileLeavesEverythingEmpty) {
    write_file(Host_Manager::settings_path(), R"({"access_key": "k", "on_backupd": true})");
    Host_Manager* host = Host_Manager::instance();
    ASSERT_TRUE(host->reload());
    ASSERT_EQ(0, ::unlink(Host_Manager::settings_path().c_str()));

    EXPECT_FALSE(host->reload());
    EXPECT_FALSE(host->on_backupd());
    EXPECT_TRUE(host->access_key().empty());
    EXPECT_EQ(0, host->backupd_port());
    Log_Capture log;
    EXPECT_TRUE(host->rsa_prvkey().empty());
    EXPECT_NE(std::string::npos, log.text.find("No RSA private key file")) << log.text;
}

TEST_F(Host_Manager_Test, BadFilesAreRejectedWholeWithoutLoggingSecrets) {
    Host_Manager* host = Host_Manager::instance();
    const char* bad[] = {
        R"({"access_key": "s3cr3t-key", "backup_server": {"port": "41234"}})",  // mistyped member
        R"({"access_key": "s3cr3t-key", "node_access_key": )",                  // cut short
        R"(["s3cr3t-key"])",                                                    // not an object
        R"({"access_key": 5, "node_access_key": "s3cr3t-key"})",
    };
    for (const char* text : bad) {
        write_file(Host_Manager::settings_path(), text);
        Log_Capture log;
        EXPECT_FALSE(host->reload()) << text;
        EXPECT_TRUE(host->access_key().empty()) << text;
        EXPECT_TRUE(host->node_access_key().empty()) << text;
        EXPECT_NE(std::string::npos, log.text.find("Failed to load host settings")) << log.text;
        EXPECT_EQ(std::string::npos, log.text.find("s3cr3t")) << log.text;
    }
}

TEST_F(Host_Manager_Test, UnreadableKeyFileGivesNoKey) {
    write_file(Host_Manager::settings_path(),
               R"({"rsa_private_key_file": "/nonexistent/host.key"})");
    Host_Manager* host = Host_Manager::instance();
    ASSERT_TRUE(host->reload());
    Log_Capture log;
    EXPECT_TRUE(host->rsa_prvkey().empty());
    EXPECT_NE(std::string::npos, log.text.find("/nonexistent/host.key")) << log.text;
}
