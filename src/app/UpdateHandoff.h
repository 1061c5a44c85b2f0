// Hand-off to the updater program at the end of the run, when an update is staged (exit
// code 34). Start-up calls it after the message engine is closed and the update run is
// stopped and joined, so that it never starts on a half-staged set.
#pragma once

// Copies "<resources>/temp/upgrade/Updater" over "<root>/Contents/MacOS/Updater" (mode 0755),
// removes the staged copy, starts it with the staged contents folder "<resources>/temp/Contents"
// and the bundle root as its two arguments, and waits for it.
//
// Returns true when the updater was started; *status is then the process status to return:
// its exit status, or 128 + the signal that ended it (-1 when waiting failed). Returns false
// (after "Failed copy Updater" on standard output) when the staged program could not be put
// in place; the caller then ends normally with its exit code.
//
// `resourcesDirectory` is the bundle's "Contents/Resources/" folder, with its final slash.
bool UpdateHandoff_Run(const char *rootDirectory, const char *resourcesDirectory, int *status);
