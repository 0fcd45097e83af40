#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/noise.h"

// Seals or opens the records of one large packet on a few threads at once. A record's nonce is
// known before it is sealed or opened, so the records of one direction need not be done one
// after another, only sent and taken in their order. One thread (the direction's writer or
// reader) hands out the records and waits for them, doing itself those no worker has taken.
namespace glw::secure {

class RecordPool {
public:
    enum class Kind : std::uint8_t { SEAL, OPEN };
    // SEAL: length bytes of plaintext at in become length bytes of ciphertext at out and the tag
    // right after them. OPEN: length bytes of ciphertext at in, tag included, become
    // length - TAGLEN bytes of plaintext at out. out is in itself or does not overlap it.
    struct Job {
        std::uint64_t nonce = 0;
        std::uint8_t* out = nullptr;
        const std::uint8_t* in = nullptr;
        std::size_t length = 0;
    };

    // workers threads of its own, each with a cipher context keyed as cipher is; cipher keeps
    // its own state and nonce, which the caller takes nonces from.
    RecordPool(Kind kind, const noise::CipherState& cipher, int workers);
    RecordPool(const RecordPool&) = delete;
    RecordPool& operator=(const RecordPool&) = delete;
    ~RecordPool();

    // How many threads a pool takes here: a few, and none where there is no core to spare.
    static int default_workers();
    // Run first by every worker thread started from then on (a benchmark that keeps its writer
    // and reader on a core each gives the workers back the other cores with it).
    static void set_worker_start(void (*start)());
    int workers() const { return int(_threads.size()); }

    void add(const Job& job);
    // Does job at once on the calling thread, outside the records added; false when it fails.
    bool run(const Job& job);
    // Until at least the first count records added since the last finish() are done; how
    // many leading ones are done by then (all of them, from any that failed on, count as done).
    std::size_t wait_leading(std::size_t count);
    // Until every record added is done; false when one failed its check (or could not be
    // sealed). The pool is then empty again. Nothing the records point at may move or go away
    // before this returns.
    bool finish();
    // Whether a record added since the last finish() has failed already.
    bool failed() const;

private:
    void _run(std::size_t lane);
    bool _perform(const Job& job, std::size_t lane);
    // Under _mutex: runs the next unclaimed record on lane's context, unlocking meanwhile.
    void _do_one(std::unique_lock<std::mutex>& guard, std::size_t lane);

    const Kind _kind;
    // One context a lane: the handing thread's is lane 0, worker i's lane i + 1.
    std::vector<std::unique_ptr<noise::Aead>> _aeads;
    std::vector<std::thread> _threads;

    mutable std::mutex _mutex;
    std::condition_variable _work;     // workers wait here for records or the end
    std::condition_variable _progress; // the handing thread waits here for records done
    std::vector<Job> _jobs;            // under _mutex, like all below
    std::vector<bool> _done;
    std::size_t _claimed = 0;
    std::size_t _leading = 0; // records done from the first on, without a gap
    std::size_t _awaited = 0; // how many leading ones the handing thread waits for
    bool _failed = false;
    bool _stopping = false;
    // Added and not yet taken: written under _mutex, read without it by a worker staying awake.
    std::atomic<std::size_t> _unclaimed{0};
};

} // namespace glw::secure
