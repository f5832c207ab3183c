// The host's settings file, the key that decrypts secrets sent to the host,
// and the version numbers it compares.
#include <unistd.h>

#include <fstream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "host/host_manager.h"
#include "host/loose_version.h"
#include "host/paths.h"
#include "host/rsa_codec.h"
#include "qorm/loose_version.h"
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
    std::ofstream(root_.file("host.key")) << "-----BEGIN PRIVATE KEY-----\nabc\n";
    write_settings(R"({"backup_server": {"host": "127.0.0.1", "port": 41234, "ssl": true},
        "access_key": "host-key", "node_access_key": "node-key", "on_backupd": true,
        "ca_file": "/ca.pem", "later_key": [1], "rsa_private_key_file": ")" +
                   root_.file("host.key") + "\"}");
    EXPECT_EQ(root_.path() + "/etc/opt/velmora/tarnvik3/host.json", Host_Manager::settings_path());
    ASSERT_TRUE(host_->reload());
    EXPECT_EQ(std::make_tuple(true, std::string("host-key"), std::string("node-key"),
                              std::string("127.0.0.1"), 41234, true, std::string("/ca.pem"),
                              root_.file("host.key")),
              std::make_tuple(host_->on_backupd(), host_->access_key(), host_->node_access_key(),
                              host_->backupd_host(), host_->backupd_port(), host_->backupd_ssl(),
                              host_->ca_file(), host_->rsa_prvkey_file()));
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

std::string decode(const std::string& cipher, const std::string& key, bool* ok,
                   int padding = RSA_Decoder::PADDING_OAEP_SHA256) {
    RSA_Decoder d(reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size(),
                  reinterpret_cast<const unsigned char*>(key.data()), key.size(), true, padding);
    *ok = static_cast<bool>(d);
    return std::string(reinterpret_cast<const char*>(d.get()), d.length());
}

TEST(RsaCodec, OnlyTheMatchingKeyAndPaddingDecryptUndamagedInput) {
    std::string a_priv, a_pub, b_priv, b_pub;
    ASSERT_TRUE(rsa_generate_key_pair(a_priv, a_pub) && rsa_generate_key_pair(b_priv, b_pub));
    bool ok = false;
    for (const std::string& plain :
         {std::string("p"), std::string("s3cr3t-pässword"), std::string(190, 'x')}) {
        std::string cipher;
        ASSERT_TRUE(rsa_encrypt_to_base64(a_pub, plain, cipher));
        EXPECT_TRUE(plain.size() < 8 || cipher.find(plain) == std::string::npos) << plain;
        EXPECT_EQ(plain, decode(cipher, a_priv, &ok));
        EXPECT_TRUE(ok);
    }
    std::string cipher;
    ASSERT_TRUE(rsa_encrypt_to_base64(a_pub, "secret", cipher));
    std::string flipped = cipher;
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    const std::pair<std::string, std::string> bad[] = {
        {cipher, b_priv},  // another host's key
        {cipher, a_pub},   // a public key cannot decrypt
        {cipher, "not a key"},
        {flipped, a_priv},
        {"", a_priv},
        {"!!!!", a_priv},
        {cipher.substr(0, 40), a_priv},
        {"plain text password", a_priv},
    };
    for (const auto& [text, key] : bad) {
        EXPECT_EQ("", decode(text, key, &ok)) << text << " / " << key.substr(0, 30);
        EXPECT_FALSE(ok);
    }
    EXPECT_EQ("", decode(cipher, a_priv, &ok, 2)) << "only the agreed padding is understood";
    EXPECT_FALSE(ok);
}

TEST(LooseVersion, ParsesLeadingDottedNumbersAndComparesPartByPart) {
    Loose_Version v;  // a failed parse empties what an earlier one read
    for (const auto& [text, str] :
         std::vector<std::pair<const char*, const char*>>{{"3.0.0", "3.0.0"},
                                                          {"4.1.2-rc1", "4.1.2"},
                                                          {"10.", "10"},
                                                          {"", ""},
                                                          {"v3.0", ""},
                                                          {".1", ""},
                                                          {"abc", ""},
                                                          {"99999999999.1", ""}}) {
        EXPECT_EQ(*str != '\0', v.parse(text)) << text;
        EXPECT_EQ(*str != '\0', static_cast<bool>(v)) << text;
        EXPECT_EQ(v.str(), str) << text;
    }
    EXPECT_FALSE(v.parse(static_cast<const char*>(nullptr)));
    ASSERT_TRUE(v.parse("3.0.0"));
    EXPECT_EQ(v.values(), (std::vector<int>{3, 0, 0}));

    for (const auto& [a, b, order] :
         std::vector<std::tuple<const char*, const char*, int>>{{"3.0.0", "3.0.0", 0},
                                                                {"3.0", "3.0.0", 0},
                                                                {"2.9.9", "3.0.0", -1},
                                                                {"3.10", "3.9", 1},
                                                                {"3.0.1", "3", 1},
                                                                {"4.0.0", "4.0.0.1", -1}}) {
        const int cmp = Loose_Version(a).compare(Loose_Version(b));
        EXPECT_EQ(order, (cmp > 0) - (cmp < 0)) << a << " vs " << b;
        EXPECT_EQ(order >= 0, Loose_Version(a) >= Loose_Version(b)) << a << " vs " << b;
        EXPECT_EQ(order < 0, Loose_Version(a) < Loose_Version(b)) << a << " vs " << b;
    }
}

}  // namespace
