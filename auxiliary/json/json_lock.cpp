#include "auxiliary/json/json_lock.h"

#include "library/module_state.h"

JsonLockScope::JsonLockScope() : lock_(velk::ModuleState::Instance().Part<CJsonLock>()) { lock_.Enter(); }
