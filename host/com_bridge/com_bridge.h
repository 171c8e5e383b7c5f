// The JScript <-> COM bridge of a page: Server.CreateObject through the COM
// runtime's registry, script views of IDispatch objects (member kinds taken
// from the object's type information), VARIANT <-> script value conversion,
// Enumerator over IEnumVARIANT and VBArray over SAFEARRAYs, and COM errors as
// script exceptions carrying number, description and source.
//
// One bridge per page, on the page's thread. The bridge owns one reference to
// every interface the script can reach; EndPage calls OnEndPage on the objects
// the page created and releases all of them, so nothing outlives the page.
#pragma once

#include <string>

#include "duktape.h"
#include "platform/com/types.h"

namespace velk::asp {

class PageHost;

class ComBridge {
 public:
  ComBridge(duk_context* ctx, PageHost& host);
  ~ComBridge();
  ComBridge(const ComBridge&) = delete;
  ComBridge& operator=(const ComBridge&) = delete;

  // Adds the bridge's natives to the object at velkIndex (the prelude's table)
  // and the handler of object views to the global stash of ctx's thread: once
  // for all the pages that share its global object. The natives act on the
  // bridge of the page running on the calling thread.
  static void InstallNatives(duk_context* ctx, duk_idx_t velkIndex);
  // OnEndPage for each created object, then every reference released.
  void EndPage();
  // An Application value of a page's script: a date (a Date, or a date a
  // component gave) or an array (a VBArray, or the array value a component
  // gave) as a VARIANT in *out; false for any other value (out untouched).
  static bool StorableValue(duk_context* ctx, duk_idx_t idx, VARIANT* out);
  // Pushes a stored date or array as the page's script sees one from a component.
  static void PushStoredValue(duk_context* ctx, const VARIANT& v);

  struct State;

 private:
  State* state_;
};

}  // namespace velk::asp
