// Per-thread COM state shared between the runtime's source files: whether the
// thread has entered an apartment, and its error-information slot. Internal
// to libvelkrt; each function acts on the calling thread only.
#pragma once

namespace velk::com {

// Whether CoInitialize(Ex) has been called on this thread more often than CoUninitialize.
bool ApartmentEntered();
// Releases the thread's error object, as the last CoUninitialize does.
void ClearThreadErrorInfo();

}  // namespace velk::com
