// The registry configuration of an instance: key name, defaults and clamping.
#include "provider/core/instance_config.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/registry.h"
#include "tests/support/temp_root.h"

namespace qrvn::provider {
namespace {

// The instance ID becomes eight lowercase hex digits with leading zeros after a fixed prefix: 0x1A
// gives 0000001a, and 0 gives 00000000.
TEST(ProviderKey, EightLowerCaseHexDigits) {
  EXPECT_EQ(ProviderKeyName(0x1A), "SOFTWARE\\Tervolin\\VN2448\\PBX0000001a");
  EXPECT_EQ(ProviderKeyName(0xABCDEF12), "SOFTWARE\\Tervolin\\VN2448\\PBXabcdef12");
  EXPECT_EQ(ProviderKeyName(0), "SOFTWARE\\Tervolin\\VN2448\\PBX00000000");
}

class ConfigTest : public ::testing::Test {
 protected:
  // The key for ID 0x1A is created empty, so ReadInstanceConfig finds it and every value takes its
  // default unless a test stores one.
  void SetUp() override {
    ASSERT_EQ(platform::RegistryKey::Create(ProviderKeyName(0x1A), key_), platform::RegResult::Ok);
  }
  InstanceConfig Read() {
    InstanceConfig config;
    // ReadInstanceConfig returns false for a missing key (see the last test); here the key exists,
    // so it must succeed.
    EXPECT_TRUE(ReadInstanceConfig(0x1A, config));
    return config;
  }
  // root_ is declared before key_, so it is built first and destroyed last, around the key's whole
  // lifetime.
  testing::TempRoot root_;
  platform::RegistryKey key_;
};

TEST_F(ConfigTest, MissingValuesTakeTheirDefaults) {
  InstanceConfig c = Read();
  EXPECT_EQ(c.pbxType, 1u);
  EXPECT_EQ(c.comType, 1u);
  EXPECT_EQ(c.comPortNo, 1u);
  EXPECT_FALSE(c.comPortNoZero);
  EXPECT_EQ(c.comSpeed, 9600u);
  EXPECT_EQ(c.debug, 0u);
  EXPECT_EQ(c.incomingAccount, 1u);
  EXPECT_EQ(c.keepAliveTime, 30u);
  EXPECT_EQ(c.fwdDndDelay, 0u);
  EXPECT_EQ(c.accInfoDelay, 1000u);
  EXPECT_EQ(c.accInfoMaxSize, 500u);
  // The file path defaults to the system folder.
  EXPECT_EQ(c.accInfoFilePath, platform::SystemFolder());
  EXPECT_EQ(c.logFileSize, 4000000u);
  EXPECT_EQ(c.nackTimeout, 2000u);
  EXPECT_EQ(c.nackRetry, 4u);
  EXPECT_EQ(c.timeoutRetry, 16u);
  EXPECT_EQ(c.timeout, 30000u);
  EXPECT_EQ(c.useExtVersion, 0x10002u);
  EXPECT_EQ(c.initMsgWait, 1u);
  EXPECT_EQ(c.restoreCallsAtStart, 0u);
}

TEST_F(ConfigTest, ClampingTable) {
  struct Case {
    const char* name;
    uint32_t stored;
    // A pointer to member lets one table check any uint32_t field of InstanceConfig.
    uint32_t InstanceConfig::*field;
    uint32_t expected;
  } cases[] = {
      {"KEEPALIVETIME", 5, &InstanceConfig::keepAliveTime, 10},
      {"KEEPALIVETIME", 3601, &InstanceConfig::keepAliveTime, 3600},
      {"KEEPALIVETIME", 600, &InstanceConfig::keepAliveTime, 600},
      {"LOGFILESIZE", 0, &InstanceConfig::logFileSize, 1000000},
      {"LOGFILESIZE", 31, &InstanceConfig::logFileSize, 30000000},
      {"LOGFILESIZE", 7, &InstanceConfig::logFileSize, 7000000},
      {"NACKTIMEOUT", 50, &InstanceConfig::nackTimeout, 100},
      {"NACKTIMEOUT", 70000, &InstanceConfig::nackTimeout, 60000},
      {"NACKRETRY", 51, &InstanceConfig::nackRetry, 50},
      {"TIMEOUTRETRY", 99, &InstanceConfig::timeoutRetry, 50},
      {"ACCINFOMAXSIZE", 10001, &InstanceConfig::accInfoMaxSize, 10000},
      {"ACCINFOMAXSIZE", 499, &InstanceConfig::accInfoMaxSize, 500},
      {"ACCINFODELEY", 10000, &InstanceConfig::accInfoDelay, 10000},
      {"ACCINFODELEY", 12000, &InstanceConfig::accInfoDelay, 10000},
      {"FWDDNDDELEY", 20000, &InstanceConfig::fwdDndDelay, 10000},
      {"PBXTYPE", 0, &InstanceConfig::pbxType, 1},
      {"PBXTYPE", 3, &InstanceConfig::pbxType, 1},
      {"PBXTYPE", 2, &InstanceConfig::pbxType, 2},
      {"COMSPEED", 19200, &InstanceConfig::comSpeed, 19200},
      {"COMSPEED", 38400, &InstanceConfig::comSpeed, 9600},
      {"USEEXTVERSION", 0x10001, &InstanceConfig::useExtVersion, 0x10000},
      {"USEEXTVERSION", 0x10005, &InstanceConfig::useExtVersion, 0x10005},
      {"TIMEOUT", 5, &InstanceConfig::timeout, 5},
      {"RestoreCallsAtStart", 1, &InstanceConfig::restoreCallsAtStart, 1},
  };
  // Each value is stored alone and deleted afterwards, so no case sees another's value. For
  // example, KEEPALIVETIME 5 reads as 10 and 3601 as 3600, and LOGFILESIZE is stored in millions
  // (7 reads as 7000000), raised from 0 to 1 and lowered from 31 to 30.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + std::to_string(c.stored));
    ASSERT_EQ(key_.SetDword(c.name, c.stored), platform::RegResult::Ok);
    InstanceConfig config = Read();
    // .* applies the member pointer to the newly read config.
    EXPECT_EQ(config.*(c.field), c.expected);
    key_.DeleteValue(c.name);
  }
}

// The flag is set only by a stored 0; with no value at all the port defaults to 1 and the flag
// stays false.
TEST_F(ConfigTest, ComPortZeroIsMarkedOnlyWhenPresent) {
  key_.SetDword("COMPORTNO", 0);
  EXPECT_TRUE(Read().comPortNoZero);
  key_.SetDword("COMPORTNO", 3);
  EXPECT_FALSE(Read().comPortNoZero);
}

TEST_F(ConfigTest, MsgWaitCallbackReadsEightBytesAndPathIsCut) {
  const uint8_t digits[] = {'1', '2', '3', '4'};
  // Only four bytes are stored; the reader fills an eight-byte array and the rest stays zero.
  key_.SetBinary("MSGWAITCALLBACK", digits);
  key_.SetString("ACCINFOFILEPATH", std::string(300, 'p'));
  InstanceConfig c = Read();
  EXPECT_EQ(c.msgWaitCallback, (std::array<uint8_t, 8>{'1', '2', '3', '4', 0, 0, 0, 0}));
  // A 300-character path is cut to 255 characters.
  EXPECT_EQ(c.accInfoFilePath.size(), 255u);
}

TEST_F(ConfigTest, InitValuesDefaultWhenTheKeyIsMissing) {
  InstanceConfig c;
  c.pbxType = 9;
  c.initMsgWait = 0;
  // Even with no key for ID 0x77, ReadInitValues resets pbxType, initMsgWait and useExtVersion to
  // their defaults, overwriting the 9 and 0 set above.
  ReadInitValues(0x77, c);
  EXPECT_EQ(c.pbxType, 1u);
  EXPECT_EQ(c.initMsgWait, 1u);
  EXPECT_EQ(c.useExtVersion, 0x10002u);
  InstanceConfig full;
  // ReadInstanceConfig, by contrast, reports the missing key by returning false.
  EXPECT_FALSE(ReadInstanceConfig(0x77, full));
}

}  // namespace
}  // namespace qrvn::provider
