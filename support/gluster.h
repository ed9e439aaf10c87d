// The node's role in a GlusterFS storage cluster, from the GlusterFS
// management package's configuration file.
#pragma once

// Role bits (GlusterRoleCheck masks).
enum : int {
  GLUSTER_ROLE_STORAGE = 0x1,
};

int VARKGlusterIsStorageNode() noexcept;
int GlusterRoleCheck(int mask) noexcept;
int GlusterNodeRoleGet() noexcept;
int GlusterRoleGet() noexcept;
int GlusterConfGet(const char *key, char *buf, int cbBuf) noexcept;
int VARKGlusterIdGet(char *buf, unsigned cbBuf) noexcept;
