// The identity-mapping trace component "_SEI" and its categories.
#ifndef VN_IDM_TRACE_H
#define VN_IDM_TRACE_H

#define IDM_TR_COMP "_SEI"
enum { IDM_TR_ERROR, IDM_TR_API, IDM_TR_MAPPING, IDM_TR_MILESTONE, IDM_TR_DIAG, IDM_TR_CATS };

// The category's level, registering the component on first use.
unsigned idm__trace_level(int cat);

#endif
