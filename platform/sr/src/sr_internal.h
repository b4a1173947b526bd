// Inside the registry library: what the tests reach beyond the public API.
#ifndef VN_SR_INTERNAL_H
#define VN_SR_INTERNAL_H

namespace vn::sr {

// Called after each step of a write transaction (1 records appended, 2 flushed, 3 old commit
// turned unused, 4 new commit set, 5 flushed); crash tests end the process there.
extern void (*g_write_step_hook)(int step);

// Passes over all of a table's rows that rebuild or renumber its indexes; tests check that
// loads and deletes do not make one per delete.
extern unsigned long g_index_passes;

}  // namespace vn::sr

#endif
