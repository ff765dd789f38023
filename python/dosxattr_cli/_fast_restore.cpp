/*
 * restore_lines: the common backup line written in C.  A line is done
 * here only when every check of restore.py passes on its plain form: a
 * JSON object of "path", "type" and "attributes" alone, each attribute a
 * "name" and a "base64" alone, every text printable ASCII (its escapes
 * UTF-8 that holds no NUL and no lone surrogate), the base64 canonical,
 * the path below the starting point given with no '.' or '..' part left
 * to judge, every directory on the way opened without following a link,
 * the file of the line's type, and every write done.  Anything else (a
 * decoded form, an error to word, a write refused) stops the batch at
 * that line, which the Python path then does from the start: its
 * messages stay the only ones, and writing a value again is harmless.
 */
#include "_fast.h"
#include "_fast_restore.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

/* glibc 2.34 moved the threads into libc under new symbol versions, which
 * would raise the oldest glibc the wheel runs on from 2.17 to 2.34; the
 * first versions stay in libc for programs linked before.  (Not under the
 * sanitizers, whose runtime provides the functions unversioned.) */
#if defined(__GLIBC__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
__asm__(".symver pthread_create,pthread_create@GLIBC_2.2.5");
__asm__(".symver pthread_join,pthread_join@GLIBC_2.2.5");
#endif

namespace dosxattr_fast {
namespace {

using namespace restore_line;

struct Hash {
    size_t operator()(const String &s) const {
        return std::hash<std::string_view>()(s);
    }
};
using PathSet =
    std::unordered_set<String, Hash, std::equal_to<String>, Malloced<String>>;

bool metadata_name(std::string_view name) {
    for (size_t i = 0; i < N_RECORDS; ++i)
        if (name == std::string_view(config.exact[i], config.exact_len[i]))
            return true;
    return name.size() >= config.prefix_len &&
           memcmp(name.data(), config.prefix_bytes, config.prefix_len) == 0;
}

/// The directories of the last path, reused for the next one's common
/// part as restore.Resolver does.
struct Chain {
    int base;
    Vector<std::pair<String, int>> dirs;

    explicit Chain(int b) : base(b) {}
    ~Chain() { trim(0); }
    void trim(size_t keep) {
        while (dirs.size() > keep) {
            close(dirs.back().second);
            dirs.pop_back();
        }
    }
    /// The handle of the directory holding the last name, or -1.
    int parent(const Vector<std::string_view> &names) {
        size_t kept = 0;
        while (kept < dirs.size() && kept + 1 < names.size() &&
               dirs[kept].first == names[kept])
            ++kept;
        trim(kept);
        int fd = dirs.empty() ? base : dirs.back().second;
        for (size_t i = kept; i + 1 < names.size(); ++i) {
            // Its place first: a handle is never left without one.
            dirs.emplace_back(String(names[i]), -1);
            int next = openat(fd, dirs.back().first.c_str(),
                              O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) {
                dirs.pop_back();
                return -1;
            }
            dirs.back().second = next;
            fd = next;
        }
        return fd;
    }
};

/// Writes the line's attributes on the file `fd` (O_PATH) through its
/// /proc path, as the Python path does: the file itself is never opened
/// (opening even a regular file for reading would break another's lease
/// and wake the watchers of opens).  False at the first write refused.
bool write_all(int fd, const Line &line) {
    char proc[40];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    for (const Attribute &a : line.attributes)
        if (setxattr(proc, a.name.c_str(), a.value.data(), a.value.size(),
                     0) != 0)
            return false;
    return true;
}

/// A line parsed, to be written by one of the threads.
struct Job {
    Line line;
    Vector<std::string_view> names;
    bool ok = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

/// Writes one parsed line: false for the Python path.
bool write_line(Job &job, Chain &chain) {
    int dir = chain.parent(job.names);
    if (dir < 0)
        return false;
    String last(job.names.back());
    int fd = openat(dir, last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat_fd(fd, &st) == 0 &&
              (job.line.directory ? S_ISDIR(st.st_mode)
                                  : S_ISREG(st.st_mode)) &&
              write_all(fd, job.line);
    if (ok) {
        job.dev = st.st_dev;
        job.ino = st.st_ino;
    }
    close(fd);
    return ok;
}

struct Slice {
    Job *jobs;
    size_t count;
    int base;
};

void write_slice(Slice *s) {
    try {
        Chain chain(s->base);
        for (size_t i = 0; i < s->count; ++i)
            s->jobs[i].ok = write_line(s->jobs[i], chain);
    } catch (...) {
        // No memory: what is left is not written, hence the Python path's.
    }
}

void *slice_thread(void *arg) {
    write_slice(static_cast<Slice *>(arg));
    return nullptr;
}

// Lines of distinct files are independent: a batch this long is shared
// among threads, as many as the CPUs it may run on, up to THREADS.
constexpr size_t THREADS = 4;
constexpr size_t PER_THREAD = 128;

/// Writes jobs[0..n) (without the GIL): each job's ok says whether it
/// was written.  Two lines that reach one file by two names (hard
/// links) are written in their order: the later one again, at the end.
void write_jobs_or_throw(Vector<Job> &jobs, int base) {
    size_t n = jobs.size();
    cpu_set_t set;
    int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                           : 1;
    size_t threads = std::min({THREADS, n / PER_THREAD,
                               cpus > 0 ? size_t(cpus) : size_t(1)});
    if (threads <= 1) {
        Slice all{jobs.data(), n, base};
        write_slice(&all);
        return;
    }
    Slice slices[THREADS];
    pthread_t ids[THREADS];
    bool started[THREADS] = {};
    size_t at = 0;
    for (size_t t = 0; t < threads; ++t) {
        size_t count = (n - at) / (threads - t);
        slices[t] = Slice{jobs.data() + at, count, base};
        at += count;
        started[t] = t > 0 && pthread_create(&ids[t], nullptr, slice_thread,
                                             &slices[t]) == 0;
    }
    for (size_t t = 0; t < threads; ++t)
        if (!started[t])
            write_slice(&slices[t]);
    for (size_t t = 1; t < threads; ++t)
        if (started[t])
            pthread_join(ids[t], nullptr);
    Vector<std::pair<std::pair<dev_t, ino_t>, size_t>> files;
    files.reserve(n);
    for (size_t i = 0; i < n; ++i)
        if (jobs[i].ok)
            files.push_back({{jobs[i].dev, jobs[i].ino}, i});
    std::sort(files.begin(), files.end());
    for (size_t i = 1; i < files.size(); ++i)
        if (files[i].first == files[i - 1].first &&
            (i + 1 == files.size() || files[i + 1].first != files[i].first)) {
            Chain chain(base);
            Job &last = jobs[files[i].second];
            last.ok = write_line(last, chain);
        }
}

void write_jobs(Vector<Job> &jobs, int base) {
    try {
        write_jobs_or_throw(jobs, base);
    } catch (...) {
        // No memory for the check of hard links: the Python path writes
        // every line again, in order.
        for (Job &job : jobs)
            job.ok = false;
    }
}

/// References held while the GIL is let go.
struct Held {
    Vector<PyObject *> objects;
    ~Held() {
        for (PyObject *o : objects)
            Py_DECREF(o);
    }
};

/// Lines from `start` on, parsed while they are plain and name distinct
/// paths (a path named again waits for the next call, after this one's
/// writes), then written; the index of the first line not written.
Py_ssize_t restore_batch(PyObject *lines, Py_ssize_t start, int base,
                         std::string_view prefix) {
    Vector<Job> jobs;
    Held held;
    PathSet paths;
    Py_ssize_t end = start;
    // The names of a job are views of its path: the jobs never move.
    jobs.reserve(static_cast<size_t>(PyList_GET_SIZE(lines) - start));
    for (; end < PyList_GET_SIZE(lines); ++end) {
        PyObject *raw = PyList_GET_ITEM(lines, end);
        if (!PyBytes_Check(raw))
            break;
        jobs.emplace_back();
        Job &job = jobs.back();
        String key;
        if (!parse(PyBytes_AS_STRING(raw),
                   static_cast<size_t>(PyBytes_GET_SIZE(raw)), metadata_name,
                   &job.line) ||
            !below(job.line.path, prefix, &job.names)) {
            jobs.pop_back();
            break;
        }
        for (std::string_view n : job.names) {
            key += '/';
            key += n;
        }
        if (!paths.insert(std::move(key)).second) {
            jobs.pop_back();
            break;
        }
        held.objects.push_back(raw);
        Py_INCREF(raw); // the views into it outlive the GIL's release
    }
    Py_BEGIN_ALLOW_THREADS
    write_jobs(jobs, base);
    Py_END_ALLOW_THREADS
    size_t done = 0;
    while (done < jobs.size() && jobs[done].ok)
        ++done;
    return start + static_cast<Py_ssize_t>(done);
}

} // namespace

PyObject *py_restore_lines(PyObject *, PyObject *const *args,
                           Py_ssize_t nargs) {
    if (nargs != 4) {
        PyErr_SetString(PyExc_TypeError,
                        "restore_lines(lines, start, base_fd, prefix)");
        return nullptr;
    }
    if (!configured())
        return nullptr;
    PyObject *lines = args[0];
    if (!PyList_Check(lines) || !PyBytes_Check(args[3])) {
        PyErr_SetString(PyExc_TypeError, "a list of lines and a bytes prefix");
        return nullptr;
    }
    Py_ssize_t start = PyLong_AsSsize_t(args[1]);
    if (start == -1 && PyErr_Occurred())
        return nullptr;
    long base = PyLong_AsLong(args[2]);
    if (base == -1 && PyErr_Occurred())
        return nullptr;
    if (base < 0 || base > INT32_MAX) {
        PyErr_SetString(PyExc_ValueError, "not a file descriptor");
        return nullptr;
    }
    std::string_view prefix(PyBytes_AS_STRING(args[3]),
                            static_cast<size_t>(PyBytes_GET_SIZE(args[3])));
    Py_ssize_t i = start < 0 ? 0 : start;
    if (prefix.empty())
        return PyLong_FromSsize_t(i);
    try {
        i = restore_batch(lines, i, static_cast<int>(base), prefix);
    } catch (...) {
        return PyErr_NoMemory();
    }
    return PyLong_FromSsize_t(i);
}

} // namespace dosxattr_fast
