// The package-setting reset: the first step of the failure tail of an update
// run.
#pragma once

// On installed build "7135", removes "wym-upgrade" from the "custom" list of
// every package service; on any other build only logs that nothing needs to
// be reset. Never fails: the failure tail goes on after it in every case.
void UPDTPackageSettingReset() noexcept;
