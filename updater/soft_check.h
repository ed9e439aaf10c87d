// Mode -p: the pre-update compatibility check.
#pragma once

// Writes the reason file; 0 (the update may go on) or 62 (it is blocked).
int UPDTSoftCheck() noexcept;
