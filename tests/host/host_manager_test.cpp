#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "host/host_manager.h"
#include "host/paths.h"
#include "support/log_capture.h"
#include "support/temp_root.h"

namespace {

std::string logged(const Log_Capture& log) {
    std::string all;
    for (const std::string& line : log.texts())
        all += line;
    return all;
}

class HostManagerTest : public ::testing::Test {
protected:
    ~HostManagerTest() override {
        // Leave no settings of this root behind for other tests.
        ::unlink(Host_Manager::settings_path().c_str());
        host_->reload();
    }

    void write_settings(const std::string& text) {
        const std::string path = Host_Manager::settings_path();
        ASSERT_EQ(0, make_directories(path.substr(0, path.rfind('/')), 0755));
        std::ofstream(path) << text;
    }

    Temp_Root root_;
    Host_Manager* host_ = Host_Manager::instance();
};

TEST_F(HostManagerTest, ReadsTheSettingsFile) {
    std::ofstream(root_.file("host.key"))
        << "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n";
    write_settings(R"({"backup_server": {"host": "127.0.0.1", "port": 41234, "ssl": true},
                 "rsa_private_key_file": ")" +
                   root_.file("host.key") + R"(",
                 "access_key": "host-key", "node_access_key": "node-key",
                 "on_backupd": true, "ca_file": "/ca.pem", "later_key": [1]})");
    EXPECT_EQ(root_.path() + "/etc/opt/velmora/tarnvik3/host.json", Host_Manager::settings_path());
    ASSERT_TRUE(host_->reload());
    EXPECT_TRUE(host_->on_backupd());
    EXPECT_EQ("host-key", host_->access_key());
    EXPECT_EQ("node-key", host_->node_access_key());
    EXPECT_EQ("127.0.0.1", host_->backupd_host());
    EXPECT_EQ(41234, host_->backupd_port());
    EXPECT_TRUE(host_->backupd_ssl());
    EXPECT_EQ("/ca.pem", host_->ca_file());
    EXPECT_EQ(root_.file("host.key"), host_->rsa_prvkey_file());
    EXPECT_NE(std::string::npos, host_->rsa_prvkey().str().find("BEGIN PRIVATE KEY"));
}

TEST_F(HostManagerTest, MissingFileOrKeyFileLeavesEverythingEmpty) {
    write_settings(R"({"access_key": "k", "on_backupd": true})");
    ASSERT_TRUE(host_->reload());
    ASSERT_EQ(0, ::unlink(Host_Manager::settings_path().c_str()));
    EXPECT_FALSE(host_->reload());
    EXPECT_FALSE(host_->on_backupd());
    EXPECT_TRUE(host_->access_key().empty());
    EXPECT_EQ(0, host_->backupd_port());
    Log_Capture log;
    EXPECT_TRUE(host_->rsa_prvkey().empty());
    EXPECT_NE(std::string::npos, logged(log).find("No RSA private key file")) << logged(log);

    write_settings(R"({"rsa_private_key_file": "/nonexistent/host.key"})");
    ASSERT_TRUE(host_->reload());
    log.clear();
    EXPECT_TRUE(host_->rsa_prvkey().empty());
    EXPECT_NE(std::string::npos, logged(log).find("/nonexistent/host.key")) << logged(log);
}

TEST_F(HostManagerTest, BadFilesAreRejectedWholeWithoutLoggingSecrets) {
    for (const char* text : {
             R"({"access_key": "s3cr3t-key", "backup_server": {"port": "41234"}})",  // mistyped
             R"({"access_key": "s3cr3t-key", "node_access_key": )",                  // cut short
             R"(["s3cr3t-key"])",  // not an object
             R"({"access_key": 5, "node_access_key": "s3cr3t-key"})",
         }) {
        SCOPED_TRACE(text);
        write_settings(text);
        Log_Capture log;
        EXPECT_FALSE(host_->reload());
        EXPECT_TRUE(host_->access_key().empty());
        EXPECT_TRUE(host_->node_access_key().empty());
        EXPECT_NE(std::string::npos, logged(log).find("Failed to load host settings"));
        EXPECT_EQ(std::string::npos, logged(log).find("s3cr3t")) << logged(log);
    }
}

}  // namespace
