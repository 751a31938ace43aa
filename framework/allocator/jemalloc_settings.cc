// jemalloc reads this at its start. A background thread hands memory that
// has been free for a second back to the system, so an idle server shrinks
// again after a burst of large answers instead of keeping its peak.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
