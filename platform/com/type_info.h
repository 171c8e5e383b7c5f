// Type information generated from a dispatch table: the trimmed ITypeInfo of
// types.h, enough for a script host to tell a property (evaluated on access)
// from a method (called) and to see parameter counts.
//
// One FUNCDESC per table entry, in table order (a property with get and put
// has two). Names are the members' names; parameter names are not kept.
//
// The type information keeps the object it describes alive (a reference on
// owner), since the table lives in the object's library. Used from one thread
// at a time, like the objects it describes; the reference count is atomic.
#pragma once

#include "platform/com/dispatch_table.h"

namespace velk {

// Creates the type information of table for interface iid with one reference.
HRESULT CreateTableTypeInfo(const DispatchTable& table, IUnknown* owner, REFIID iid, ITypeInfo** out);

}  // namespace velk
