// The service registry: the services register their operations once at start-up; every
// worker looks up the handler of each request, which also sets the reply's status.
#include <cstdlib>
#include <cstring>

#include "cas.h"

// Keeps a growable table of services, each with its own copy of an operation array, and resolves a
// request's service and operation codes to a handler. Initialisation must come first, because it
// zeroes the table and creates the lock the other calls take. Registration changes the table under
// the write lock, while lookups share the read lock. The hooks let start-up call registration code
// that may be absent: a null hook is skipped.
cas_registry_s CAS_REGISTRY;
int (*cas__register_hba_hook)(void);
int (*cas__register_hba2_hook)(void);

int cas__registry_init(void) {
  cas_registry_s &r = CAS_REGISTRY;
  std::memset(&r, 0, sizeof r);
  int rc = pthread_rwlock_init(&r.mutex, nullptr);
  if (rc) {
    feb_ERRID_CTS_THRDI_ER(FEB_ARGS, "pthread_rwlock_init", "pthread_rwlock_t", &r.mutex, sizeof r.mutex);
    return cas__set_error(103, CAS_M_2649_014, "pthread_rwlock_init", rc);
  }
  // At least one slot is requested, since calloc of zero bytes may return null and would then be
  // taken for memory exhaustion.
  size_t n = static_cast<size_t>(cas__no_of_services > 0 ? cas__no_of_services : 1);
  r.entries = static_cast<cas_service_s *>(std::calloc(n, sizeof(cas_service_s)));
  if (!r.entries) {
    feb_ERRID_CTS_QUE_ER(FEB_ARGS, "cas__registry_init", n * sizeof(cas_service_s));
    pthread_rwlock_destroy(&r.mutex);
    return cas__nomem(__FILE__, __LINE__);
  }
  r.capacity = static_cast<int>(n);
  return 0;
}

int cas__register_service(const cas_service_s *svc) {
  cas_registry_s &r = CAS_REGISTRY;
  // A service with no operations is accepted even with a null array; a positive count needs one.
  if (!svc || svc->count < 0 || (svc->count > 0 && !svc->operations))
    return cas__set_error(4, CAS_M_2649_005, "cas__register_service()");
  pthread_rwlock_wrlock(&r.mutex);
  int rc = 0;
  if (r.count == r.capacity) {
    size_t bytes = static_cast<size_t>(r.capacity + 1) * sizeof(cas_service_s);
    // The result goes to a separate pointer because a failed realloc leaves the old block valid,
    // so the registered entries survive. A successful one may move the table, hence the write
    // lock.
    auto *grown = static_cast<cas_service_s *>(std::realloc(r.entries, bytes));
    if (!grown) {
      feb_ERRID_CTS_QUE_ER(FEB_ARGS, "cas__register_service", bytes);
      rc = cas__nomem(__FILE__, __LINE__);
    } else {
      r.entries = grown;
      ++r.capacity;
    }
  }
  if (rc == 0) {
    cas_service_s &e = r.entries[r.count];
    e = *svc;
    // The struct copy also took the caller's pointer; it is cleared so that the entry only ever
    // refers to its own array.
    e.operations = nullptr;
    if (svc->count > 0) {
      size_t bytes = static_cast<size_t>(svc->count) * sizeof(cas_operation_s);
      e.operations = static_cast<cas_operation_s *>(std::malloc(bytes));
      if (!e.operations) {
        std::memset(&e, 0, sizeof e);
        feb_ERRID_CTS_QUE_ER(FEB_ARGS, "cas__register_service", bytes);
        rc = cas__nomem(__FILE__, __LINE__);
      } else {
        std::memcpy(e.operations, svc->operations, bytes);
      }
    }
    // Counting the entry comes last: after a failed copy the cleared slot stays outside the count,
    // and the next registration reuses it.
    if (rc == 0) ++r.count;
  }
  pthread_rwlock_unlock(&r.mutex);
  return rc;
}

// The first entry with the service code decides, so a later duplicate is never searched. On
// failure the handler is left unwritten, and callers must check the result first.
int cas__select_service_handler(cas_xdata_s *msg, cas_handler_t *handler) {
  cas_registry_s &r = CAS_REGISTRY;
  int rc = CAS_C_ST_UNKNOWN_SERVICE;
  pthread_rwlock_rdlock(&r.mutex);
  for (int i = 0; i < r.count; ++i) {
    const cas_service_s &e = r.entries[i];
    if (e.code != msg->service) continue;
    // The service is known from here on, so finding no match below reports the operation instead.
    rc = CAS_C_ST_UNKNOWN_OPERATION;
    for (int k = 0; k < e.count; ++k)
      if (e.operations[k].code == msg->operation) {
        *handler = e.operations[k].handler;
        rc = 0;
        break;
      }
    break;
  }
  pthread_rwlock_unlock(&r.mutex);
  if (rc == CAS_C_ST_UNKNOWN_SERVICE) cas__set_error(rc, CAS_M_2649_013, msg->service);
  else if (rc == CAS_C_ST_UNKNOWN_OPERATION) cas__set_error(rc, CAS_M_2649_012, msg->operation, msg->service);
  msg->status = static_cast<uint32_t>(rc);
  return rc;
}

int cas__register_cas(void) { return 0; }

// Every configured service is registered; the first failure is the result, so start-up
// ends on any of them.
int cas__register_services(void) {
  int result = 0;
  for (int i = 0; i < cas__no_of_services; ++i) {
    int rc = 0;
    if (cas__services[i] == CAS_C_SVC_CAS) {
      rc = cas__register_cas();
    } else if (cas__services[i] == CAS_C_SVC_HBA) {
      if (cas__register_hba_hook) rc = cas__register_hba_hook();
      if (rc == 0 && cas__register_hba2_hook) rc = cas__register_hba2_hook();
    }
    // Later services still run after a failure: results 0, 5, 7 return 5.
    if (rc && !result) result = rc;
  }
  return result;
}

const char *cas__service_name(uint32_t code) {
  switch (code) {
    case CAS_C_SVC_CAS: return "CAS Service";
    case CAS_C_SVC_HBA2: return "HBA2 Service";
    case CAS_C_SVC_HBA: return "HBA Service";
  }
  return "Unknown Service";
}

// The text depends on the operation code alone, whatever service the request names.
const char *cas__operation_name(uint32_t code) {
  switch (code) {
    case 0x61637161: return "HBA AcqAuthent";
    case 0x61637163: return "HBA Acquire";
    case 0x61757468: return "HBA Authent";
    case 0x71756972: return "HBA2 Acquire";
    case 0x73657475: return "CAS Setup";
    case 0x7468656e: return "HBA2 Authent";
  }
  return "Unknown Request";
}
