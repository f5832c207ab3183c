// What the host reads and writes: backup-set rows, pool I/O options with
// their rate limits and HTTP heads, the host's settings file, the key that
// decrypts secrets sent to the host, and the versions it compares.
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "backup_set_sample.h"
#include "host/backup_set.h"
#include "host/cgi_response.h"
#include "host/client_io_options.h"
#include "host/host_manager.h"
#include "host/json_spirit/json_io.h"
#include "host/loose_version.h"
#include "host/paths.h"
#include "host/rate_limits.h"
#include "host/rsa_codec.h"
#include "host/smartx_backup_set.h"
#include "qorm/loose_version.h"
#include "support/log_capture.h"
#include "support/temp_root.h"

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace {

Object parse(const std::string& text) {
    Value v;
    std::string error;
    EXPECT_TRUE(json_spirit::read(text, v, &error)) << error;
    return v.get_obj();
}

TEST(SmartXBackupSet, CatalogRowRoundTripKeepsEveryMemberWithItsType) {
    const SmartX_Backup_Set original = sample_backup_set();
    const Object row = original.dump();
    // Every member is read from and written under the catalog's key.
    for (const auto& member : parse(sample_backup_set_row())) {
        SCOPED_TRACE(member.first);
        const Value& written = row.at(member.first);
        if (written.type() == json_spirit::obj_type)
            for (const auto& inner : member.second.get_obj())
                EXPECT_EQ(json_spirit::write(inner.second),
                          json_spirit::write(written.get_obj().at(inner.first)));
        else
            EXPECT_EQ(json_spirit::write(member.second), json_spirit::write(written));
    }
    EXPECT_EQ("smartx", row.at("set_type").get_str());
    // The VNC password is a secret and stays in wiping storage.
    EXPECT_EQ(json_spirit::secure_str_type,
              row.at("base_info").get_obj().at("vnc_password").type());

    // Through JSON text, as the catalog stores it.
    SmartX_Backup_Set loaded;
    std::string error;
    ASSERT_TRUE(loaded.load(parse(json_spirit::write(Value(row))), &error)) << error;
    EXPECT_EQ(row, loaded.dump());
    EXPECT_EQ(UINT64_MAX, loaded.pieces.at(0).size);
    EXPECT_EQ(-1, loaded.size);
    EXPECT_EQ(SmartX_Backup_Set::TAG, loaded.aggregates.at(0).type);
    EXPECT_EQ("vnc-secret", loaded.base_info.vnc_password);
}

TEST(SmartXBackupSet, FailedLoadSaysWhyAndLeavesTheRecordUnchanged) {
    SmartX_Backup_Set s = sample_backup_set();
    const Object before = s.dump();
    struct Row {
        const char* key;
        Value bad;  // null: absent
        const char* error;
    };
    const Row rows[] = {
        {"type", Value(3), "'type' is expected as string"},
        {"aggregates", Value(Array{Value("tag-1")}),
         "'aggregates' is expected as array of objects"},
        {"aggregates", Value(Array{Object{{"id", Value("x")}, {"type", Value(2)}}}),
         "'type' is expected as 0 (folder) or 1 (tag)"},
        {"cpu_info", Value(), "'cpu_info' is expected as object"},
        {"pieces", Value(Array{Object{{"path", Value("p")}, {"size", Value(1)}}}),
         "'object' is expected as string"},
        {"backup_end_time", Value(Array()), "'backup_end_time' is expected as time"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.error);
        Object bad = before;
        if (r.bad.is_null())
            bad.erase(r.key);
        else
            bad[r.key] = r.bad;
        std::string error;
        EXPECT_FALSE(s.load(bad, &error));
        EXPECT_EQ(r.error, error);
        EXPECT_EQ(before, s.dump());
    }
}

// The base load names the member that failed; the times are read last, so a
// time is named only when every other member loaded.
TEST(SmartXBackupSet, BaseLoadNamesTheMemberThatFailed) {
    const Object good = sample_backup_set().dump();
    const Value no_object_piece(Array{Object{{"path", Value("p")}, {"size", Value(1)}}});
    const struct {
        const char* name;
        std::vector<std::pair<const char*, Value>> changes;  // null: removed
        const char* failed_key;
    } rows[] = {
        {"start time a text", {{"backup_start_time", Value("noon")}}, "backup_start_time"},
        {"no end time", {{"backup_end_time", Value()}}, "backup_end_time"},
        {"no end time, a piece without its object",
         {{"backup_end_time", Value()}, {"pieces", no_object_piece}},
         "object"},
        {"no end time, type a number", {{"backup_end_time", Value()}, {"type", Value(5)}}, "type"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Object bad = good;
        for (const auto& [key, value] : row.changes) {
            if (value.is_null())
                bad.erase(key);
            else
                bad[key] = value;
        }
        SmartX_Backup_Set s;
        std::string error, failed_key;
        EXPECT_FALSE(s.load_base(bad, &error, &failed_key));
        EXPECT_EQ(row.failed_key, failed_key) << error;
    }
    SmartX_Backup_Set s;
    std::string error, failed_key = "stale";
    EXPECT_TRUE(s.load_base(good, &error, &failed_key));
    EXPECT_EQ("stale", failed_key);
}

TEST(SmartXBackupSet, LoadReplacesTheRecordAndListsMayBeAbsent) {
    Object row = sample_backup_set().dump();
    for (const char* key :
         {"storages", "pieces", "base_sets", "aggregates", "nics", "usbs", "cdroms", "floppys",
          "boot_devices", "gpus", "vm_extended_attrs", "snap_id", "set_type"})
        row.erase(key);
    SmartX_Backup_Set s = sample_backup_set();
    std::string error;
    ASSERT_TRUE(s.load(row, &error)) << error;
    EXPECT_EQ(std::make_tuple(0u, 0u, 0u, 0u, std::string(), std::string("smartx")),
              std::make_tuple(s.storages.size(), s.pieces.size(), s.base_sets.size(),
                              s.aggregates.size() + s.nics.size(), s.snap_id, s.set_type))
        << "a load replaces the whole record";

    // The parts load on their own, all or nothing.
    SmartX_Backup_Set::CPU_Info cpu;
    cpu.cpu_cores = 8;
    EXPECT_FALSE(cpu.load(Object{{"cpu_count", Value("four")}}));
    EXPECT_EQ(8u, cpu.cpu_cores);
    ASSERT_TRUE(cpu.load(Object{{"cpu_count", Value(4)}}));
    EXPECT_EQ(4u, cpu.cpu_count);
    EXPECT_EQ(0u, cpu.cpu_cores);
    EXPECT_FALSE(SmartX_Backup_Set::Mem_Info().load(Object{{"memory", Value(-1)}}));
    EXPECT_FALSE(SmartX_Backup_Set::VM_Base().load(Object{{"vnc_password", Value(1)}}));
}

TEST(BackupSet, CopiesAreIndependentAndTheBaseKeepsItsSetType) {
    const SmartX_Backup_Set original = sample_backup_set();
    std::unique_ptr<Backup_Set> copy(new SmartX_Backup_Set(original));
    copy->pieces.clear();
    static_cast<SmartX_Backup_Set&>(*copy).aggregates.clear();
    EXPECT_EQ(1u, original.pieces.size());
    EXPECT_EQ(2u, original.aggregates.size());
    // The row of a derived set comes whole through the base.
    EXPECT_EQ("vm-1", copy->dump().at("vm_id").get_str());
    ASSERT_TRUE(copy->load(original.dump()));
    EXPECT_EQ(original.dump(), copy->dump());
    Backup_Set base("file");
    Object row = original.Backup_Set::dump();
    row.erase("set_type");
    std::string error;
    ASSERT_TRUE(base.load(row, &error)) << error;
    EXPECT_EQ("file", base.set_type);
    EXPECT_EQ((std::vector<std::string>{"base-a", "base-b"}), base.base_sets);
    row["storages"] = Array{Object{{"pool_uuid", Value("p")}}};
    EXPECT_FALSE(base.load(row, &error));
    EXPECT_NE(std::string::npos, error.find("size")) << error;
}

// Every pool I/O option with a value of its own, as its JSON row; the rate
// limits have a window across midnight.
const char* const kOptionsRow = R"({"access_key": "ak", "access_mode": 3, "cipher": 1,
    "compression": 2, "compression_level": 6, "dedup_avg_size": 8192, "dedup_max_size": 65536,
    "dedup_min_size": 4096, "extra_options": {"X-Access-Key": "head-secret"},
    "iv": "fedcba9876543210", "key": "0123456789abcdef0123456789abcdef", "max_seconds_retry": 600,
    "node_addrs": {"n1": "10.0.0.3:9000"}, "overwrite": true, "resumption_buffer_size": 1048576,
    "rate_limits": {"dest": [{"begin": 0, "end": 3600, "rate": 1000},
                             {"begin": 3600, "end": 7200, "rate": 2},
                             {"begin": 7200, "end": 86400, "rate": 0}],
                    "src": [{"begin": 79200, "end": 3600, "rate": 900}]},
    "scan_initiators": ["iqn.2024-01.x:1"], "secret_key": "sk", "sock_timeout": 15,
    "source_address": "10.0.0.2"})";

Client_IO_Base::Options sample() {
    Client_IO_Base::Options o;
    EXPECT_TRUE(parse(kOptionsRow) >> o);
    return o;
}

Object dump(const Client_IO_Base::Options& o) {
    Object out;
    out << o;
    return out;
}

TEST(ClientIoOptions, JsonRoundTripKeepsEveryMemberSecretsSecretAndCopiesApart) {
    const Client_IO_Base::Options loaded = sample();
    const Object written = dump(loaded);
    EXPECT_EQ(json_spirit::write(Value(parse(kOptionsRow))), json_spirit::write(Value(written)));
    for (const char* key : {"key", "iv", "access_key", "secret_key"})
        EXPECT_EQ(json_spirit::secure_str_type, written.at(key).type()) << key;
    EXPECT_EQ(json_spirit::secure_str_type,
              written.at("extra_options").get_obj().at("X-Access-Key").type());
    ASSERT_NE(nullptr, loaded.extra_option("X-Access-Key"));
    EXPECT_EQ("head-secret", *loaded.extra_option("X-Access-Key"));
    EXPECT_EQ(nullptr, loaded.extra_option("X-Other"));
    Client_IO_Base::Options copy = loaded;
    copy.set_extra_option("X-Access-Key", std::string("other"));
    copy.rate_limits.set_rate_limits_by_channels(10);
    copy.key.clear();
    EXPECT_EQ(written, dump(loaded));
}

TEST(ClientIoOptions, ReadingKeepsAbsentMembersAndRejectsMistypedOnes) {
    Client_IO_Base::Options o = sample();
    ASSERT_TRUE((Object{{"compression", Value(0)}}) >> o);
    EXPECT_EQ(0, o.compression);
    EXPECT_EQ(6, o.compression_level);
    EXPECT_EQ(600u, o.max_seconds_retry);
    const Object before = dump(o);
    const Object bad[] = {{{"compression", Value(1)}, {"overwrite", Value("yes")}},
                          {{"max_seconds_retry", Value(-1)}},
                          {{"scan_initiators", Array{Value(1)}}},
                          {{"node_addrs", Array()}},
                          {{"extra_options", Object{{"h", Value(1)}}}},
                          {{"rate_limits", Object{{"dest", Value(1)}}}}};
    for (const Object& in : bad)
        EXPECT_FALSE(in >> o) << json_spirit::write(Value(in));
    EXPECT_EQ(before, dump(o));
}

// A share below 1 byte/s must not turn into "unlimited" (0), and unlimited
// stays unlimited; windows are kept.
TEST(RateLimits, ChannelsShareEachLimitAndBadWindowsAreRefusedWhole) {
    Rate_Limits r = sample().rate_limits;
    r.set_rate_limits_by_channels(3);
    EXPECT_EQ(std::make_tuple(333u, 1u, 0u, 300u, 79200u, 3600u),
              std::make_tuple(r.dest_rate_limits[0].rate, r.dest_rate_limits[1].rate,
                              r.dest_rate_limits[2].rate, r.src_rate_limits[0].rate,
                              r.src_rate_limits[0].begin, r.src_rate_limits[0].end));
    for (int channels : {1, 0, -4}) {
        r = sample().rate_limits;
        r.set_rate_limits_by_channels(channels);
        EXPECT_EQ(sample().rate_limits.dump(), r.dump()) << channels;
    }
    auto window = [](int begin, int end, int rate) {
        return Value(Object{{"begin", Value(begin)}, {"end", Value(end)}, {"rate", Value(rate)}});
    };
    std::string error;
    EXPECT_FALSE(r.load(Object{{"dest", Array{window(0, 86401, 1)}}}, &error));
    EXPECT_NE(std::string::npos, error.find("end")) << error;
    EXPECT_FALSE(r.load(Object{{"src", Array{window(0, 10, -1)}}}));
    EXPECT_FALSE(r.load(Object{{"src", Array{Value(5)}}}));
    EXPECT_EQ(sample().rate_limits.dump(), r.dump());
    ASSERT_TRUE(r.load(Object()));
    EXPECT_TRUE(r.dest_rate_limits.empty());
}

TEST(CgiResponse, HeadsAreKeptByIdWrittenInIdOrderAndInjectionIsRefused) {
    EXPECT_STREQ(http_head_string(HTTP_HEAD_ACCESS_KEY, 0), "X-Access-Key");
    EXPECT_EQ(http_head_id("X-ACCESS-KEY"), HTTP_HEAD_ACCESS_KEY);
    for (int unknown : {-1, 0, 9, 48, 50, 1000})
        EXPECT_EQ(http_head_string(unknown, 0), nullptr) << unknown;
    EXPECT_EQ(http_head_id("X-Other"), -1);
    CGI_Response r;
    EXPECT_TRUE(r.head(16, "text/plain") && r.head(16, nullptr));
    EXPECT_EQ(r.head(16), nullptr);
    EXPECT_FALSE(r.head(1000, "x"));
    r.head(49, "k1");
    EXPECT_FALSE(r.head(49, "k1\r\nX-Evil: 1"));
    EXPECT_FALSE(r.head(8, "close\n"));
    r.head(8, "close");
    r.head(12, "5");
    iovec iov[3];
    ASSERT_EQ(r.to_iovec(iov, 3), 3);
    std::string all;
    for (const iovec& v : iov)
        all.append(static_cast<const char*>(v.iov_base), v.iov_len);
    EXPECT_EQ(all, "Connection: close\r\nContent-Length: 5\r\nX-Access-Key: k1\r\n");
    EXPECT_EQ(r.to_iovec(iov, 1), 1);
}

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
        "ca_file": "/ca.pem", "tls_verify": false, "later_key": [1], "rsa_private_key_file": ")" +
                   root_.file("host.key") + "\"}");
    EXPECT_EQ(root_.path() + "/etc/opt/velmora/tarnvik3/host.json", Host_Manager::settings_path());
    ASSERT_TRUE(host_->reload());
    EXPECT_EQ(std::make_tuple(true, std::string("host-key"), std::string("node-key"),
                              std::string("127.0.0.1"), 41234, true, std::string("/ca.pem"),
                              root_.file("host.key")),
              std::make_tuple(host_->on_backupd(), host_->access_key(), host_->node_access_key(),
                              host_->backupd_host(), host_->backupd_port(), host_->backupd_ssl(),
                              host_->ca_file(), host_->rsa_prvkey_file()));
    EXPECT_FALSE(host_->tls_verify());
    EXPECT_NE(std::string::npos, host_->rsa_prvkey().str().find("BEGIN PRIVATE KEY"));
}

// The key file is read once per load of the settings: a console request
// does not read it again; a key that could not be read is looked for again.
TEST_F(HostManagerTest, TheKeyFileIsReadOncePerLoadOfTheSettings) {
    const std::string key = root_.file("host.key");
    write_settings(R"({"rsa_private_key_file": ")" + key + "\"}");
    ASSERT_TRUE(host_->reload());
    EXPECT_TRUE(host_->rsa_prvkey().empty());  // not there yet
    std::ofstream(key) << "first key";
    EXPECT_EQ("first key", host_->rsa_prvkey().str());
    std::ofstream(key) << "second key";
    EXPECT_EQ("first key", host_->rsa_prvkey().str());
    ASSERT_TRUE(host_->reload());
    EXPECT_EQ("second key", host_->rsa_prvkey().str());
}

TEST_F(HostManagerTest, MissingFileOrKeyFileLeavesEverythingEmpty) {
    write_settings(R"({"access_key": "k", "on_backupd": true})");
    ASSERT_TRUE(host_->reload());
    ASSERT_EQ(0, ::unlink(Host_Manager::settings_path().c_str()));
    EXPECT_FALSE(host_->reload());
    EXPECT_EQ(std::make_tuple(false, std::string(), 0, true),
              std::make_tuple(host_->on_backupd(), host_->access_key(), host_->backupd_port(),
                              host_->tls_verify()));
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
             // A mistyped switch never turns verification off.
             R"({"access_key": "s3cr3t-key", "tls_verify": "false"})",
             R"({"access_key": "s3cr3t-key", "tls_verify": 0})",
         }) {
        SCOPED_TRACE(text);
        // What a good file set does not outlive a bad one.
        write_settings(R"({"tls_verify": false})");
        ASSERT_TRUE(host_->reload());
        ASSERT_FALSE(host_->tls_verify());
        write_settings(text);
        Log_Capture log;
        EXPECT_FALSE(host_->reload());
        EXPECT_EQ("", host_->access_key() + host_->node_access_key());
        EXPECT_TRUE(host_->tls_verify());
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
        {"plain text password", a_priv}};
    for (const auto& [text, key] : bad) {
        EXPECT_EQ("", decode(text, key, &ok)) << text << " / " << key.substr(0, 30);
        EXPECT_FALSE(ok);
    }
    EXPECT_EQ("", decode(cipher, a_priv, &ok, 2)) << "only the agreed padding is understood";
    EXPECT_FALSE(ok);
}

// The parsed keys are kept between calls: threads decrypting at once with
// two hosts' keys, in turn, each get their own secret back every time.
TEST(RsaCodec, ThreadsTakingTurnsWithTwoKeysEachDecryptTheirOwn) {
    const int THREADS = 4, ROUNDS = 25;
    std::string priv[2], pub[2];
    ASSERT_TRUE(rsa_generate_key_pair(priv[0], pub[0]) && rsa_generate_key_pair(priv[1], pub[1]));
    std::vector<std::string> plain, cipher;
    for (int t = 0; t < THREADS; ++t) {
        plain.push_back("secret of thread " + std::to_string(t));
        cipher.emplace_back();
        ASSERT_TRUE(rsa_encrypt_to_base64(pub[t % 2], plain[t], cipher[t]));
    }
    std::vector<int> right(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < ROUNDS; ++r) {
                bool ok = false;
                right[t] += decode(cipher[t], priv[t % 2], &ok) == plain[t] && ok;
                // The other key refuses it, whichever key was parsed last.
                right[t] -= decode(cipher[t], priv[(t + 1) % 2], &ok) != "" || ok;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(std::vector<int>(THREADS, ROUNDS), right);
}

TEST(LooseVersion, ParsesLeadingDottedNumbersAndComparesPartByPart) {
    const std::pair<const char*, const char*> parses[] = {
        {"3.0.0", "3.0.0"}, {"4.1.2-rc1", "4.1.2"}, {"10.", "10"},
        {"", ""},           {"v3.0", ""},           {".1", ""},
        {"abc", ""},        {"99999999999.1", ""}};
    Loose_Version v;  // a failed parse empties what an earlier one read
    for (const auto& [text, str] : parses) {
        EXPECT_EQ(*str != '\0', v.parse(text)) << text;
        EXPECT_EQ(*str != '\0', static_cast<bool>(v)) << text;
        EXPECT_EQ(v.str(), str) << text;
    }
    EXPECT_FALSE(v.parse(static_cast<const char*>(nullptr)));
    EXPECT_EQ(Loose_Version("3.0.0").values(), (std::vector<int>{3, 0, 0}));
    const std::tuple<const char*, const char*, int> orders[] = {
        {"3.0.0", "3.0.0", 0}, {"3.0", "3.0.0", 0}, {"2.9.9", "3.0.0", -1},
        {"3.10", "3.9", 1},    {"3.0.1", "3", 1},   {"4.0.0", "4.0.0.1", -1}};
    for (const auto& [a, b, order] : orders) {
        const int cmp = Loose_Version(a).compare(Loose_Version(b));
        EXPECT_EQ(order, (cmp > 0) - (cmp < 0)) << a << " vs " << b;
        EXPECT_EQ(order >= 0, Loose_Version(a) >= Loose_Version(b)) << a << " vs " << b;
        EXPECT_EQ(order < 0, Loose_Version(a) < Loose_Version(b)) << a << " vs " << b;
    }
}

}  // namespace
