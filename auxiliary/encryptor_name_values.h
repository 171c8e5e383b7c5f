// The name-value list that Encryptor.DecryptNVC hands out, until the
// component library's own NameValueList class is in: an ordered list of
// items (Name, Value) read by 1-based position or by name without regard to
// case, with the scriptable members a page uses on it: Count (DISPID 1),
// Item (the default member), _NewEnum and Add(Name, Value) (DISPID 2), which
// updates the value of a name already present. Items have Name (DISPID 1)
// and Value (the default member).
//
// Encryptor reaches a list through its dispatch members only (Count, Item,
// Add; an item's Name and Value), so any object with those members serves.
//
// Apartment-threaded: one page thread uses a list.
#pragma once

#include "platform/com/ptr.h"

namespace EncryptorUtil {

// A new, empty list.
HRESULT CreateNameValueList(velk::ComPtr<IDispatch>* list);

}  // namespace EncryptorUtil
