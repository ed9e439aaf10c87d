// The built-in pre- and post-update hooks.
#pragma once

// Runs the pre-update (pre 1) or post-update (pre 0) hook table; the result
// is mode -k's exit status.
int UPDTHookRunAll(int pre) noexcept;
