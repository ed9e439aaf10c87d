// Mode -p: the pre-update compatibility check.
#pragma once

// Where the check leaves its verdict for the web interface: the keys
// "can_continue" ("yes" or "no") and "reason" (an HTML fragment), in that
// order, one "%s=%s\n" line each.
constexpr const char kReasonFile[] = "/tmp/customized_reason";

// Exit status of a check that has something to say or that failed.
constexpr int kSoftCheckNotice = 62;

// Checks the appliance against the package the program was started from and
// writes the reason file. 0 when the update can go on without remark (or on
// the passive node of an HA pair, where the file is left alone), else 62.
int UPDTSoftCheck() noexcept;
