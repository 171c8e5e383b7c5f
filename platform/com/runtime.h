// The COM runtime: apartments (bookkeeping only), object creation through the
// registry, GUID text forms, task memory and per-thread error information.
//
// CoCreateInstance finds the class's InprocServer32 library in the registry
// (HKCR = per-user over machine, see win32/registry.h), loads it with dlopen
// once per process and asks its DllGetClassObject. A thread must have called
// CoInitialize(Ex) before it creates objects (CO_E_NOTINITIALIZED otherwise).
// Failures carry the COM numbers: REGDB_E_CLASSNOTREG (no InprocServer32 for
// the class), CO_E_DLLNOTFOUND (no such file), CO_E_ERRORINDLL (the file does
// not load or lacks DllGetClassObject), and whatever the library answers
// (CLASS_E_CLASSNOTAVAILABLE, CLASS_E_NOAGGREGATION, E_NOINTERFACE, ...).
// Every function here may be called from any thread; the table of loaded
// libraries has its own lock. Libraries stay loaded at process exit.
#pragma once

#include "platform/com/types.h"

constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_ALL = 0x17;
// CoInitializeEx on a thread whose apartment was entered with the other model.
constexpr HRESULT RPC_E_CHANGED_MODE = hr_(0x80010106);

HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD coInit);
void CoUninitialize();

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv);
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void* reserved, REFIID riid, void** ppv);
// Asks each loaded library's DllCanUnloadNow and unloads those that answer S_OK.
void CoFreeUnusedLibraries();
// The same, but unloads a library only once it has answered S_OK at every
// check for dwUnloadDelay milliseconds; INFINITE unloads none (the checks
// still run each library's housekeeping, such as a cache's purge).
void CoFreeUnusedLibrariesEx(DWORD dwUnloadDelay, DWORD dwReserved);

// ProgID <-> CLSID through the registry; a version-independent ProgID follows CurVer.
HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid);
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID);  // free with CoTaskMemFree
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", upper-case hex on output, either case on input.
HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid);
HRESULT IIDFromString(LPCOLESTR lpsz, IID* lpiid);
int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);  // chars written incl. NUL, 0 if too small
HRESULT CoCreateGuid(GUID* pguid);                                // random (version 4)

void* CoTaskMemAlloc(SIZE_T cb);
void* CoTaskMemRealloc(void* pv, SIZE_T cb);
void CoTaskMemFree(void* pv);

// Per-thread error information (the last error object set on this thread).
// CreateErrorInfo's object implements both ICreateErrorInfo and IErrorInfo.
HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo);
HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);  // takes a reference; null clears
HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo); // hands it out and clears; S_FALSE if none

// Signatures of the entry points an in-process server library exports.
using PFN_DllGetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
using PFN_DllCanUnloadNow = HRESULT (*)();
using PFN_DllRegisterServer = HRESULT (*)();
using PFN_DllUnregisterServer = HRESULT (*)();
using PFN_DllInstall = HRESULT (*)(BOOL bInstall, LPCWSTR pszCmdLine);
