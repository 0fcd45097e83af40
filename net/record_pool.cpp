#include "net/record_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace glw::secure {

namespace {
std::atomic<void (*)()> worker_start{nullptr};
// Longer than the gap between two records of one packet arriving, far shorter than the gap
// between the packets of a call that sends no large ones.
constexpr auto SPIN = std::chrono::microseconds(50);
} // namespace

void RecordPool::set_worker_start(void (*start)()) {
    worker_start = start;
}

RecordPool::RecordPool(Kind kind, const noise::CipherState& cipher, int workers)
    : _kind(kind) {
    for (int lane = 0; lane <= std::max(workers, 0); ++lane)
        _aeads.push_back(cipher.make_aead());
    for (int i = 0; i < workers; ++i)
        _threads.emplace_back([this, lane = std::size_t(i) + 1] { _run(lane); });
}

RecordPool::~RecordPool() {
    {
        std::lock_guard guard(_mutex);
        _stopping = true;
    }
    _work.notify_all();
    for (std::thread& t : _threads)
        t.join();
}

int RecordPool::default_workers() {
    // Both directions of a call may have a pool, besides their writer and reader: two workers and
    // the handing thread keep up with a loopback connection; more only fight over the cores.
    const int cores = int(std::thread::hardware_concurrency());
    return std::clamp(cores / 2 - 1, 0, 2);
}

void RecordPool::add(const Job& job) {
    {
        std::lock_guard guard(_mutex);
        _jobs.push_back(job);
        _done.push_back(false);
        ++_unclaimed;
    }
    _work.notify_one();
}

bool RecordPool::_perform(const Job& job, std::size_t lane) {
    noise::Aead* aead = _aeads[lane].get();
    if (!aead) return false;
    if (_kind == Kind::SEAL) return aead->seal(job.nonce, job.out, job.out + job.length, job.in, job.length);
    if (job.length < noise::TAGLEN) return false;
    const std::size_t plain = job.length - noise::TAGLEN;
    return aead->open(job.nonce, job.out, job.in, plain, job.in + plain);
}

bool RecordPool::run(const Job& job) {
    return _perform(job, 0);
}

void RecordPool::_do_one(std::unique_lock<std::mutex>& guard, std::size_t lane) {
    const std::size_t index = _claimed++;
    --_unclaimed;
    const Job job = _jobs[index];
    guard.unlock();
    const bool ok = _perform(job, lane);
    guard.lock();
    _done[index] = true;
    if (!ok) _failed = true;
    while (_leading < _done.size() && _done[_leading])
        ++_leading;
    // Only what the handing thread waits for wakes it.
    if (_leading >= _awaited) _progress.notify_all();
}

void RecordPool::_run(std::size_t lane) {
    if (void (*start)() = worker_start.load()) start();
    std::unique_lock guard(_mutex);
    bool worked = false;
    for (;;) {
        if (_stopping) return;
        if (_claimed < _jobs.size()) {
            _do_one(guard, lane);
            worked = true;
            continue;
        }
        if (worked) {
            // A large packet's records come close together: a worker that has just done one
            // stays awake a moment for the next, rather than pay a wake-up for each.
            worked = false;
            guard.unlock();
            const auto until = std::chrono::steady_clock::now() + SPIN;
            while (_unclaimed.load(std::memory_order_relaxed) == 0 &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            guard.lock();
            continue;
        }
        _work.wait(guard, [this] { return _stopping || _claimed < _jobs.size(); });
    }
}

std::size_t RecordPool::wait_leading(std::size_t count) {
    std::unique_lock guard(_mutex);
    count = std::min(count, _jobs.size());
    _awaited = count;
    while (_leading < count) {
        // A record it waits for that no worker has taken yet, the handing thread does itself;
        // otherwise it waits, free to get on with the ones done as soon as they are.
        if (_claimed < count)
            _do_one(guard, 0);
        else
            _progress.wait(guard);
    }
    return _leading;
}

bool RecordPool::finish() {
    wait_leading(std::size_t(-1));
    std::lock_guard guard(_mutex);
    const bool ok = !_failed;
    _jobs.clear();
    _done.clear();
    _claimed = _leading = _awaited = 0;
    _failed = false;
    return ok;
}

bool RecordPool::failed() const {
    std::lock_guard guard(_mutex);
    return _failed;
}

} // namespace glw::secure
