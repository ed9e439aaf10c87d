// The node's GlusterFS role, from the system information file and the
// GlusterFS management package's configuration, inside the sandbox.
#include "support/gluster.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/sandbox/sandbox.h"

namespace {

// The package configuration that holds gluster_id and role; the storage-node answers below need a
// non-empty identifier and a role from 1 to 15 in it.
constexpr char kConf[] = "/var/packages/GlusterfsMgmt/etc/varkgluster.conf";
constexpr char kInfo[] = "/etc/varkinfo.conf";

// Removes path first, so nothing from the previous case lingers; a nullopt content leaves the file
// absent. The unlink result is ignored because the file may not exist yet.
void Put(const char *path, const std::optional<std::string> &content) {
  unlink(path);
  if (content) {
    ASSERT_TRUE(sandbox::WriteFile(path, *content)) << path;
  }
}

// One row per pair of file contents. Being joined (yes in any case, quoted or not) is required,
// and so is a valid identifier. Without them, storage, node role and the role checks are 0 or -1,
// though GlusterRoleGet still reads the role.
TEST(Gluster, RoleQueriesFollowBothFiles) {
  sandbox::Appliance a;
  sandbox::Run(a, [] {
    // 63 characters plus the terminator fill the 64-byte buffer exactly; the 64-character row
    // cannot fit and gives -1.
    const std::string id63(63, 'i');
    struct {
      const char *label;
      std::optional<std::string> info, conf;
      int storage, role, nodeRole, check4, check2;
      int idResult;
      const char *id;  // the buffer after VARKGlusterIdGet with 64 bytes
    } cases[] = {
        {"no package file", "join_wym_cms=\"yes\"\n", std::nullopt, 0, 0, 0, 0, 0, 0, ""},
        {"not joined", "join_wym_cms=\"no\"\n", "gluster_id=\"abc\"\nrole=\"1\"\n", 0, 1, 0, 0, 0,
         0, ""},
        {"no system file", std::nullopt, "gluster_id=\"abc\"\nrole=\"1\"\n", 0, 1, 0, 0, 0, 0, ""},
        {"joined in capitals, role 3", "join_wym_cms=\"YES\"\n", "gluster_id=abc\nrole=3\n", 1, 3,
         3, 0, 1, 4, "abc"},
        {"role 16", "join_wym_cms=yes\n", "gluster_id=abc\nrole=16\n", 0, 0, 0, 0, 0, 0, ""},
        {"role 0", "join_wym_cms=yes\n", "gluster_id=abc\nrole=0\n", 0, 0, 0, 0, 0, 0, ""},
        {"role x", "join_wym_cms=yes\n", "gluster_id=abc\nrole=x\n", 0, 0, 0, 0, 0, 0, ""},
        {"role 15", "join_wym_cms=yes\n", "gluster_id=abc\nrole=15\n", 1, 15, 15, 1, 1, 4, "abc"},
        {"role of eight characters", "join_wym_cms=yes\n", "gluster_id=abc\nrole=12345678\n", -1,
         -1, -1, -1, -1, -1, ""},
        {"identifier without value", "join_wym_cms=yes\n", "gluster_id=\nrole=1\n", 0, 1, 0, 0, 0,
         0, ""},
        {"no identifier", "join_wym_cms=yes\n", "role=1\n", 0, 1, 0, 0, 0, 0, ""},
        {"identifier of 63 characters", "join_wym_cms=yes\n", "gluster_id=" + id63 + "\nrole=1\n",
         1, 1, 1, 0, 0, 64, id63.c_str()},
        {"identifier of 64 characters", "join_wym_cms=yes\n", "gluster_id=" + id63 + "i\nrole=1\n",
         -1, 1, -1, -1, -1, -1, ""},
        {"no role", "join_wym_cms=yes\n", "gluster_id=abc\n", 0, 0, 0, 0, 0, 0, ""},
    };
    // Both files are rewritten for every row, so each row's results depend only on its own
    // contents.
    for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      Put(kInfo, c.info);
      Put(kConf, c.conf);
      EXPECT_EQ(VARKGlusterIsStorageNode(), c.storage);
      EXPECT_EQ(GlusterRoleGet(), c.role);
      EXPECT_EQ(GlusterNodeRoleGet(), c.nodeRole);
      // The argument is a bit of the role: role 3 passes 2 but not 4 (3 & 4 = 0), while role 15
      // passes both.
      EXPECT_EQ(GlusterRoleCheck(4), c.check4);
      EXPECT_EQ(GlusterRoleCheck(2), c.check2);
      char id[64];
      // The buffer is zeroed so the string comparison stays bounded even when the call writes
      // nothing.
      memset(id, 0, sizeof id);
      // A positive result counts the terminator: "abc" gives 4 and 63 characters give 64.
      EXPECT_EQ(VARKGlusterIdGet(id, sizeof id), c.idResult);
      if (c.idResult > 0) {
        EXPECT_STREQ(id, c.id);
      }
    }
  });
}

TEST(Gluster, ConfAndIdentifierArguments) {
  sandbox::Appliance a;
  a.SetEtcVarkinfo("join_wym_cms", "yes")
      .SetKey(kConf, "gluster_id", "node-7")
      .SetKey(kConf, "role", "1");
  sandbox::Run(a, [] {
    char buf[64];
    // Filled with 'x' so the loop below proves the whole buffer is cleared, not just one
    // terminator written.
    memset(buf, 'x', sizeof buf);
    // "node-7" is six characters; the seventh counted is its terminator.
    EXPECT_EQ(GlusterConfGet("gluster_id", buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "node-7");
    for (size_t i = 7; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0) << i;  // zeroed whole
    EXPECT_EQ(GlusterConfGet("missing", buf, sizeof buf), 0);
    // A one-byte buffer cannot hold "1" and its terminator.
    EXPECT_EQ(GlusterConfGet("role", buf, 1), -1);  // does not fit

    size_t mark = sandbox::SyslogMark();
    EXPECT_EQ(GlusterConfGet(nullptr, buf, sizeof buf), -1);
    EXPECT_TRUE(sandbox::HasSyslog(sandbox::SyslogSince(mark), LOG_ERR, "varkglusterfs_int.c:"));

    mark = sandbox::SyslogMark();
    char small[32];
    // A 32-byte buffer is refused even though "node-7" would fit in it.
    EXPECT_EQ(VARKGlusterIdGet(small, sizeof small), -1);
    EXPECT_EQ(VARKGlusterIdGet(nullptr, 64), -1);
    EXPECT_TRUE(sandbox::HasSyslog(sandbox::SyslogSince(mark), LOG_ERR, " Bad Parameter"));
    char big[100];
    EXPECT_EQ(VARKGlusterIdGet(big, sizeof big), 7);
    EXPECT_STREQ(big, "node-7");

    // A symbolic link to the package file counts; a directory does not.
    ASSERT_EQ(rename(kConf, "/var/packages/real.conf"), 0);
    ASSERT_EQ(symlink("/var/packages/real.conf", kConf), 0);
    EXPECT_EQ(VARKGlusterIsStorageNode(), 1);
    ASSERT_EQ(unlink(kConf), 0);
    // A directory at the configuration path reads as no file at all.
    ASSERT_EQ(mkdir(kConf, 0755), 0);
    EXPECT_EQ(GlusterConfGet("role", buf, sizeof buf), 0);
    EXPECT_EQ(VARKGlusterIsStorageNode(), 0);

    // Not joined: 0 before the buffer is looked at.
    ASSERT_TRUE(sandbox::WriteFile(kInfo, "join_wym_cms=\"no\"\n"));
    EXPECT_EQ(VARKGlusterIdGet(nullptr, 0), 0);
  });
}

}  // namespace
