// Keeps the library non-empty until its parts land.
namespace vn_cu_detail { int placeholder = 0; }
