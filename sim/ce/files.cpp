/*
 * Presents a folder of the host as the device's file system. The platform functions at the end
 * copy the caller's path and forward to FileSystem, which parses it, walks the host folders from
 * the root descriptor and puts a FileObject or DeviceObject behind a kernel handle; later calls
 * look the handle up and branch on the object's type. Impl holds the shared state: the table of
 * opens that share checks and deletes consult, and the fault plans that opens and writes ask. Its
 * mutex guards the table, while a FileObject's own mutex guards its position. The controller
 * functions reach the same tree by path, without handles, share checks or fault plans.
 */
#include "ce/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <typeinfo>
#include <variant>

#include "ce/caller_memory.h"
#include "ce/devices.h"
#include "ce/kernel.h"
#include "ce/system.h"
#include "ce/textconv.h"

namespace sim::ce {
namespace {

// Owns one host descriptor; -1 stands for none. Declaring the move operations removes the implicit
// copies, so two objects never close the same descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    // The source is left at -1, otherwise its destructor would close the descriptor just handed
    // over.
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        // Without this test a self-move would close the very descriptor it is meant to keep.
        if (this != &o) {
            Reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    ~UniqueFd() { Reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        // Forgetting the number matters: the host may reuse it at once, and a second Reset or the
        // destructor would then close somebody else's descriptor.
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A device path split into host components (UTF-8) and its normal form "\a\b".
struct ParsedPath {
    // Empty for the root folder, so callers test it before they ask for a last component.
    std::vector<std::string> parts;
    // Keeps the case the caller wrote, which may differ from the entry found on the host.
    std::u16string normal;
};

// Gives the split path, or the error the call should report. Empty components and "." are dropped,
// and a path without a leading backslash starts at the root too: "\Temp\\.\a.txt" and "Temp\a.txt"
// both give the parts Temp and a.txt and the normal form "\Temp\a.txt".
std::variant<ParsedPath, DWORD> ParsePath(std::u16string_view name) {
    if (name.empty()) return DWORD{ERROR_PATH_NOT_FOUND};
    // Two backslashes are refused at the start only; further on they just enclose an empty
    // component, which the loop skips.
    if (name.size() >= 2 && name[0] == u'\\' && name[1] == u'\\') return DWORD{ERROR_BAD_PATHNAME};
    // The host would read a '/' inside a component as a separator, so a single part could then
    // reach through several folders past the checks of the component-by-component walk.
    for (char16_t c : name)
        if (c == u'/' || c == u':') return DWORD{ERROR_BAD_PATHNAME};
    ParsedPath out;
    size_t start = 0;
    // The test is <= so that a name ending in a backslash still gets its last, empty component;
    // find then returns npos and the break below ends the loop.
    while (start <= name.size()) {
        size_t bs = name.find(u'\\', start);
        size_t end = bs == std::u16string_view::npos ? name.size() : bs;
        std::u16string_view comp = name.substr(start, end - start);
        if (!comp.empty() && comp != u".") {
            // Refused rather than resolved, so that no path can climb above the root folder.
            if (comp == u"..") return DWORD{ERROR_BAD_PATHNAME};
            for (char16_t c : comp)
                if (c < 0x20 || std::u16string_view(u"<>\"|?*").find(c) != std::u16string_view::npos)
                    return DWORD{ERROR_INVALID_NAME};
            std::string host = text::ToUtf8(comp);
            if (text::FromUtf8(host) != comp) return DWORD{ERROR_INVALID_NAME};  // an unpaired surrogate
            out.parts.push_back(std::move(host));
            out.normal += u"\\";
            out.normal += comp;
        }
        if (bs == std::u16string_view::npos) break;
        start = bs + 1;
    }
    // Reached with no component kept, as for "\" or ".": the root has a normal form but no parts.
    if (out.normal.empty()) out.normal = u"\\";
    return out;
}

// The platform's file systems compare names without regard to case and keep the case a
// name was created with. The entry of the folder `dirFd` that `name` stands for: `name`
// itself when it exists (or cannot be looked up), else an entry whose name differs from
// it only in case, else `name` (what a new entry is created as).
std::string MatchName(int dirFd, const std::string& name) {
    struct stat st {};
    // An exact match wins before any scan, so when the host folder holds both "a.txt" and "A.TXT"
    // each can still be reached by its own spelling.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return name;
    // The stream made below takes over its descriptor and closedir closes it, so it gets a fresh
    // one. Opening "." also gives it a read position of its own, which a duplicate of dirFd would
    // share with the original.
    int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return name;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return name;
    }
    const std::u16string wanted = text::FoldCase(text::FromUtf8(name));
    std::string found = name;
    // The first match in the host's listing order is taken, should several entries differ from the
    // name only in case.
    while (const dirent* entry = ::readdir(dir)) {
        if (text::FoldCase(text::FromUtf8(entry->d_name)) == wanted) {
            found = entry->d_name;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// Patterns and fault paths name devices as given and files in their normal form.
std::u16string NormalPattern(std::u16string_view pattern) {
    if (Devices::IsDeviceName(pattern) || pattern.find(u':') != std::u16string_view::npos) return std::u16string(pattern);
    if (!pattern.empty() && pattern.front() == u'\\') return std::u16string(pattern);
    // ParsePath's normal form starts with a backslash, so "Temp\*.txt" has to become "\Temp\*.txt"
    // to match any file in that folder.
    return u"\\" + std::u16string(pattern);
}

// The general mapping. Callers override it where a host error means something narrower to them:
// OpenParent turns ENOENT into ERROR_PATH_NOT_FOUND, and CreateDirectory turns EEXIST into
// ERROR_ALREADY_EXISTS.
DWORD ErrorFromErrno(int e) {
    switch (e) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EEXIST: return ERROR_FILE_EXISTS;
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        case EFAULT: return ERROR_NOACCESS;
        case ENAMETOOLONG: return ERROR_INVALID_NAME;
        case EIO: return ERROR_IO_DEVICE;
        default: return ERROR_ACCESS_DENIED;  // EACCES, EPERM, ELOOP, EISDIR, ...
    }
}

// The caller's count and high-word arguments are reached only through guarded copies: a
// pointer the caller passed that cannot be read or written fails the call
// (ERROR_NOACCESS) instead of the system.
bool StoreWord(DWORD* to, DWORD value) { return to == nullptr || caller::Store(to, value); }

// Identifies a file by host device and inode instead of by path, so opens made under different
// spellings, or through two hard links, meet in one entry of the table.
struct FileKey {
    dev_t dev;
    ino_t ino;
    bool operator<(const FileKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

}  // namespace

// Held by shared_ptr from FileSystem and from each FileObject, so an object that outlives the
// FileSystem can still take its record out of the table.
struct FileSystem::Impl {
    Impl(Kernel& k, Devices& d) : kernel(k), devices(d) {}

    Kernel& kernel;
    Devices& devices;
    UniqueFd rootFd;

    // Guards opens, nextId and flushes. RemoveOpen takes it from the destructor of FileObject, so
    // the last reference to such an object must not be dropped while it is held.
    mutable std::mutex mutex;
    struct OpenRec {
        // Tells apart two opens of one file that have the same access and share mode, so that
        // closing one removes its own record and not the other's.
        uint64_t id;
        DWORD access;
        DWORD share;
    };
    // The live opens of each file. A file without opens has no entry, as RemoveOpen erases a list
    // that becomes empty.
    std::map<FileKey, std::vector<OpenRec>> opens;
    uint64_t nextId = 1;
    uint64_t flushes = 0;

    // Failed opens; failed, short and cut writes.
    FaultPlans faults{{"CreateFileW", "WriteFile"}, {"WriteFile"}};

    // Opens the folder that holds the last component (the root for a one-component
    // path), walking from the root without following symbolic links. With `create`,
    // missing folders are made.
    std::variant<UniqueFd, DWORD> OpenParent(const std::vector<std::string>& parts, bool create) const {
        // A duplicate, because the loop closes the folder it leaves; working on rootFd itself
        // would close the root after the first step. For a one-component path the duplicate is the
        // result.
        UniqueFd cur(::fcntl(rootFd.get(), F_DUPFD_CLOEXEC, 0));
        if (!cur.valid()) return DWORD{ERROR_ACCESS_DENIED};
        // The last component is left to the caller. Writing i + 1 < size() also keeps an empty
        // list from underflowing, as size() - 1 would.
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            const std::string name = MatchName(cur.get(), parts[i]);
            const char* comp = name.c_str();
            int fd = ::openat(cur.get(), comp, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT && create) {
                // EEXIST is accepted because a host program or another thread may have made the
                // folder since the first openat; the second openat decides whether it can be used.
                if (::mkdirat(cur.get(), comp, 0777) != 0 && errno != EEXIST) return ErrorFromErrno(errno);
                fd = ::openat(cur.get(), comp, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (fd < 0) {
                // Saved first, since the fstatat below may overwrite errno.
                int e = errno;
                struct stat st {};
                // The host's error for a link may be the same as for a plain file in the way, so
                // the entry itself is looked at to report a link as access denied.
                if (::fstatat(cur.get(), comp, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                    return DWORD{ERROR_ACCESS_DENIED};
                // A folder absent along the way is a path error; an absent last component is found
                // later by the caller, which reports ERROR_FILE_NOT_FOUND instead.
                return e == ENOENT || e == ENOTDIR ? DWORD{ERROR_PATH_NOT_FOUND} : ErrorFromErrno(e);
            }
            // The move assignment closes the folder just left, so the walk keeps one folder open
            // at a time however deep the path is.
            cur = UniqueFd(fd);
        }
        return cur;
    }

    // Asking can use up a plan's budget, so CreateFile asks once per open. A plan without an error
    // of its own reports ERROR_GEN_FAILURE.
    std::optional<DWORD> TakeOpenFault(std::u16string_view name) {
        DWORD error = 0;
        if (faults.Fails("CreateFileW", name, ERROR_GEN_FAILURE, &error)) return error;
        return std::nullopt;
    }

    // How much of a write of `count` bytes to the file goes through.
    PartialCall TakeWriteFault(const std::u16string& foldedPath, DWORD count) {
        // ERROR_WRITE_FAULT is what a failing plan reports when it has no error of its own. With
        // no plan armed the result is the whole count and no failure.
        return faults.Partial("WriteFile", foldedPath, count, ERROR_WRITE_FAULT);
    }

    // Share modes are checked both ways: each side must allow the access the other one has. For
    // example, a file held for reading with FILE_SHARE_READ refuses a new open for writing,
    // whatever that one shares, because the old open does not allow writers.
    static bool Conflicts(DWORD access, DWORD share, const OpenRec& e) {
        const bool rNew = access & GENERIC_READ, wNew = access & GENERIC_WRITE;
        const bool rOld = e.access & GENERIC_READ, wOld = e.access & GENERIC_WRITE;
        // An open with neither read nor write access conflicts with nothing, even when the other
        // side shares nothing. CreateFile still records it, so OpenCount includes it.
        if ((!rNew && !wNew) || (!rOld && !wOld)) return false;
        return (rNew && !(e.share & FILE_SHARE_READ)) || (wNew && !(e.share & FILE_SHARE_WRITE)) ||
               (rOld && !(share & FILE_SHARE_READ)) || (wOld && !(share & FILE_SHARE_WRITE));
    }

    // Must be called without the mutex held, as it takes it. An unknown key or id changes nothing.
    void RemoveOpen(const FileKey& key, uint64_t id) {
        std::lock_guard lock(mutex);
        auto it = opens.find(key);
        if (it == opens.end()) return;
        std::erase_if(it->second, [&](const OpenRec& r) { return r.id == id; });
        if (it->second.empty()) opens.erase(it);
    }
};

namespace {

// An open file: what a file handle refers to.
class FileObject final : public KObject {
public:
    // folded_ is built from the member normal_, since the parameter has been moved from by then.
    // This relies on normal_ being declared before folded_.
    FileObject(std::shared_ptr<FileSystem::Impl> fs, UniqueFd fd, FileKey key, uint64_t id, DWORD access,
               std::u16string normal)
        : fs_(std::move(fs)), fd_(std::move(fd)), key_(key), id_(id), access_(access), normal_(std::move(normal)),
          folded_(text::FoldCase(normal_)) {}
    // The body runs before the members are destroyed, so the record goes while fd_ still keeps the
    // inode in use. In the other order a new file could receive the same inode and run into the
    // stale record.
    ~FileObject() override { fs_->RemoveOpen(key_, id_); }
    std::string Describe() const override { return "file \"" + text::ToUtf8(normal_) + "\""; }

    // Reads at the object's own position with pread and loops until count is reached or the file
    // ends. Reaching the end is a success with fewer bytes: with 10 bytes in the file and the
    // position at 8, a read of 5 gets 2, then 0, and reports 2.
    BOOL Read(void* buffer, DWORD count, DWORD* read) {
        if (!(access_ & GENERIC_READ)) return Fail(ERROR_ACCESS_DENIED);
        // Held through the whole transfer, so two threads reading one handle get consecutive
        // pieces and not the same bytes twice.
        std::lock_guard lock(mutex_);
        DWORD done = 0;
        while (done < count) {
            ssize_t n = ::pread(fd_.get(), static_cast<char*>(buffer) + done, count - done,
                                static_cast<off_t>(pos_ + done));
            if (n < 0 && errno == EINTR) continue;
            // A failure leaves the position and the count as they were, even when an earlier round
            // moved bytes. The host reports an unwritable buffer as EFAULT, which is kept apart
            // from a fault of the medium.
            if (n < 0) return Fail(ErrorFromErrno(errno) == ERROR_NOACCESS ? ERROR_NOACCESS : ERROR_READ_FAULT);
            if (n == 0) break;
            done += static_cast<DWORD>(n);
        }
        pos_ += done;
        *read = done;
        return TRUE;
    }

    // Writes as much as the fault plans let through, at the object's position. Bytes that reached
    // the file count in both the position and *written, also when the call then fails.
    BOOL Write(const void* buffer, DWORD count, DWORD* written) {
        *written = 0;
        if (!(access_ & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
        // Returns before the plans are asked, so an empty write uses up none of their budget.
        if (count == 0) return TRUE;
        const PartialCall fault = fs_->TakeWriteFault(folded_, count);
        // With 64 let through out of a count of 100, 64 bytes are written, the position moves by
        // 64 and *written is 64; fault.fails then decides between FALSE and a short success.
        const DWORD limit = fault.bytes;
        std::lock_guard lock(mutex_);
        DWORD done = 0;
        while (done < limit) {
            ssize_t n = ::pwrite(fd_.get(), static_cast<const char*>(buffer) + done, limit - done,
                                 static_cast<off_t>(pos_ + done));
            if (n < 0 && errno == EINTR) continue;
            // A result of 0 is treated as a full medium, since trying again could loop forever.
            if (n <= 0) {
                pos_ += done;
                *written = done;
                DWORD e = n < 0 ? ErrorFromErrno(errno) : ERROR_DISK_FULL;
                // A full medium and an unreadable buffer keep their own errors; other host errors
                // become the general write fault.
                return Fail(e == ERROR_DISK_FULL || e == ERROR_NOACCESS ? e : ERROR_WRITE_FAULT);
            }
            done += static_cast<DWORD>(n);
        }
        pos_ += done;
        *written = done;
        // The injected failure comes last, after the bytes before the cut have been written and
        // counted.
        return fault.fails ? Fail(fault.error) : TRUE;
    }

    // Returns the low 32 bits of the new position and, when high is given, stores the upper part
    // there. A failed seek leaves the position unchanged.
    DWORD Seek(LONG distance, PLONG high, DWORD method) {
        LONG highWord = 0;
        if (high && !caller::Load(high, highWord)) return SeekFail(ERROR_NOACCESS);
        std::lock_guard lock(mutex_);
        // With a high part the two words form one 64-bit distance. The casts to uint32_t stop the
        // low word from spreading its sign: high 0 with low -16 means 4294967280, while high -1
        // with low -16 means -16. Without a high part the distance is a plain signed 32-bit
        // number.
        int64_t move = high ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(highWord)) << 32) |
                                                   static_cast<uint32_t>(distance))
                            : distance;
        int64_t base;
        switch (method) {
            case FILE_BEGIN: base = 0; break;
            case FILE_CURRENT: base = static_cast<int64_t>(pos_); break;
            // The size is taken from the host at the time of the call, so growth through another
            // handle is seen.
            case FILE_END: {
                struct stat st {};
                if (::fstat(fd_.get(), &st) != 0) return SeekFail(ERROR_ACCESS_DENIED);
                base = st.st_size;
                break;
            }
            default: return SeekFail(ERROR_INVALID_PARAMETER);
        }
        // base is never negative, so base + move cannot overflow for a negative move
        // (the most negative distance included, which has no positive counterpart).
        if ((move < 0 && base + move < 0) || (move > 0 && base > INT64_MAX - move)) return SeekFail(kErrorNegativeSeek);
        // May lie past the end of the file: seeking does not change the size, and a later write or
        // Truncate extends the file to there.
        int64_t target = base + move;
        // Without a high part the position must fit in 32 bits.
        if (!high && target > static_cast<int64_t>(0xFFFFFFFE)) return SeekFail(ERROR_INVALID_PARAMETER);
        // Stored before pos_ changes, so a high word that cannot be written fails the call with
        // the position intact.
        if (high && !caller::Store(high, static_cast<LONG>(static_cast<uint64_t>(target) >> 32)))
            return SeekFail(ERROR_NOACCESS);
        pos_ = static_cast<uint64_t>(target);
        // With a high part a valid low word can equal INVALID_SET_FILE_POINTER, so the caller
        // needs the cleared error to tell success from failure.
        SetLastError(NO_ERROR);
        return static_cast<DWORD>(target);
    }

    // Ends the file at the current position: a longer file is cut, a shorter one is extended with
    // zeros. The position itself stays.
    BOOL Truncate() {
        if (!(access_ & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
        std::lock_guard lock(mutex_);
        if (pos_ > static_cast<uint64_t>(INT64_MAX)) return Fail(ERROR_INVALID_PARAMETER);
        if (::ftruncate(fd_.get(), static_cast<off_t>(pos_)) != 0) {
            DWORD e = ErrorFromErrno(errno);
            return Fail(e == ERROR_DISK_FULL ? e : ERROR_WRITE_FAULT);
        }
        return TRUE;
    }

    // Needs no lock on the object, because it asks the host and does not touch pos_.
    DWORD Size(DWORD* high) {
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_FILE_SIZE;
        }
        auto size = static_cast<uint64_t>(st.st_size);
        if (!StoreWord(high, static_cast<DWORD>(size >> 32))) {
            SetLastError(ERROR_NOACCESS);
            return INVALID_FILE_SIZE;
        }
        // A file of 4294967295 bytes has a low word equal to INVALID_FILE_SIZE; the cleared error
        // is what marks it as a valid size.
        SetLastError(NO_ERROR);
        return static_cast<DWORD>(size);
    }

private:
    static BOOL Fail(DWORD e) {
        SetLastError(e);
        return FALSE;
    }
    static DWORD SeekFail(DWORD e) {
        SetLastError(e);
        return INVALID_SET_FILE_POINTER;
    }

    const std::shared_ptr<FileSystem::Impl> fs_;
    const UniqueFd fd_;
    const FileKey key_;
    const uint64_t id_;
    const DWORD access_;
    const std::u16string normal_;
    // Folded once at the open, so writes can hand it to the fault plans without folding the path
    // again.
    const std::u16string folded_;
    // Guards pos_ and keeps a transfer and its position update together.
    std::mutex mutex_;
    uint64_t pos_ = 0;
};

// An open of a stream device: what a device handle refers to. Destroying it (at the
// last CloseHandle) closes the open.
class DeviceObject final : public KObject {
public:
    DeviceObject(std::unique_ptr<DeviceHandle> handle, std::u16string name)
        : handle_(std::move(handle)), name_(std::move(name)) {}
    std::string Describe() const override { return "device open \"" + text::ToUtf8(name_) + "\""; }
    // The reference lasts as long as this object, so callers keep the shared_ptr from LookupObject
    // until the device call returns.
    DeviceHandle& handle() { return *handle_; }

private:
    const std::unique_ptr<DeviceHandle> handle_;
    const std::u16string name_;
};

BOOL Fail(DWORD e) {
    SetLastError(e);
    return FALSE;
}

// The last component of `path` as found in its opened folder `parent`.
std::string Leaf(const std::variant<UniqueFd, DWORD>& parent, const ParsedPath& path) {
    // The caller must have ruled out an error in `parent`, on which std::get would throw, and an
    // empty parts list, which has no back().
    return MatchName(std::get<UniqueFd>(parent).get(), path.parts.back());
}

HANDLE FailOpen(DWORD e) {
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
}

}  // namespace

FileSystem::FileSystem(Kernel& kernel, Devices& devices, const std::filesystem::path& root)
    : root_(root), impl_(std::make_shared<Impl>(kernel, devices)) {
    std::error_code ec;
    // The error is ignored here because the open on the next line shows whether the folder can be
    // used.
    std::filesystem::create_directories(root_, ec);
    impl_->rootFd = UniqueFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!impl_->rootFd.valid()) {
        std::fprintf(stderr, "sim: cannot open the file root %s\n", root_.c_str());
        std::abort();
    }
    // The folders every handheld has from the first boot.
    for (const char* folder : {"Temp", "Windows"}) ::mkdirat(impl_->rootFd.get(), folder, 0777);
}

FileSystem::~FileSystem() = default;

// An open passes the name checks, then the fault plans, then the argument, existence and share
// checks. A plan can therefore fail an open that a later check would have refused anyway, and its
// budget is spent on it.
HANDLE FileSystem::CreateFile(LPCWSTR name, DWORD access, DWORD share, DWORD disposition) {
    if (!name) return FailOpen(ERROR_INVALID_PARAMETER);
    std::u16string_view n(name);

    // Device names are sorted out first, because ParsePath refuses a name with a ':'.
    if (Devices::IsDeviceName(n)) {
        if (auto fault = impl_->TakeOpenFault(n)) return FailOpen(*fault);
        auto device = impl_->devices.Find(std::u16string(n));
        if (!device) return FailOpen(ERROR_FILE_NOT_FOUND);
        auto open = device->Open(access, share);  // the device sets the error when it refuses
        if (!open) return INVALID_HANDLE_VALUE;
        return impl_->kernel.AddHandle(std::make_shared<DeviceObject>(std::move(open), std::u16string(n)));
    }

    auto parsed = ParsePath(n);
    if (auto* e = std::get_if<DWORD>(&parsed)) return FailOpen(*e);
    auto& path = std::get<ParsedPath>(parsed);
    // Plans see the normal form, so "Temp\a.txt" is matched as "\Temp\a.txt". A name ParsePath
    // refuses never reaches them.
    if (auto fault = impl_->TakeOpenFault(path.normal)) return FailOpen(*fault);
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return FailOpen(ERROR_INVALID_PARAMETER);
    // Truncating an existing file is a change to it, so it needs write access.
    if (disposition == TRUNCATE_EXISTING && !(access & GENERIC_WRITE)) return FailOpen(ERROR_INVALID_PARAMETER);
    if (path.parts.empty()) return FailOpen(ERROR_ACCESS_DENIED);  // the root folder

    // Held from the walk until the open is recorded. Otherwise two threads could both pass the
    // share check before either is in the table, or DeleteFile could remove the file in between.
    std::unique_lock lock(impl_->mutex);
    auto parent = impl_->OpenParent(path.parts, false);
    if (auto* e = std::get_if<DWORD>(&parent)) return FailOpen(*e);
    const int dirFd = std::get<UniqueFd>(parent).get();
    const std::string leafName = MatchName(dirFd, path.parts.back());
    const char* leaf = leafName.c_str();

    struct stat st {};
    const bool exists = ::fstatat(dirFd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return FailOpen(ErrorFromErrno(errno));
    if (exists && !S_ISREG(st.st_mode)) return FailOpen(ERROR_ACCESS_DENIED);  // folder, link, fifo, ...
    if (exists && disposition == CREATE_NEW) return FailOpen(ERROR_FILE_EXISTS);
    if (!exists && (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING))
        return FailOpen(ERROR_FILE_NOT_FOUND);
    // The share check has to come before openat, whose O_TRUNC would already have emptied a file
    // that another open does not share.
    if (exists) {
        auto it = impl_->opens.find(FileKey{st.st_dev, st.st_ino});
        if (it != impl_->opens.end())
            for (const auto& rec : it->second)
                if (Impl::Conflicts(access, share, rec)) return FailOpen(ERROR_SHARING_VIOLATION);
    }

    const bool truncate = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    // Truncation needs a writable descriptor on the host, so CREATE_ALWAYS opens one even without
    // GENERIC_WRITE. What the handle may do is decided by the access stored in FileObject, not by
    // these flags.
    int flags = (access & GENERIC_WRITE) || truncate ? O_RDWR : O_RDONLY;
    // O_EXCL makes the host refuse a file that a host program created after the existence check
    // above.
    if (disposition == CREATE_NEW) flags |= O_CREAT | O_EXCL;
    if (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) flags |= O_CREAT;
    if (truncate) flags |= O_TRUNC;
    UniqueFd fd(::openat(dirFd, leaf, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
    if (!fd.valid()) return FailOpen(ErrorFromErrno(errno));
    // Asks the open descriptor rather than the name, since the entry may have been replaced after
    // the first check. This also fills st for a file that has just been created.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FailOpen(ERROR_ACCESS_DENIED);
    // Regular files ignore O_NONBLOCK; it only kept a swapped-in fifo from blocking the open.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);

    // Uses the values of the second stat, so the record describes the file actually opened.
    const FileKey key{st.st_dev, st.st_ino};
    const uint64_t id = impl_->nextId++;
    impl_->opens[key].push_back(Impl::OpenRec{id, access, share});
    // Released before the object exists, because destroying a FileObject takes this mutex again
    // through RemoveOpen.
    lock.unlock();

    auto object = std::make_shared<FileObject>(impl_, std::move(fd), key, id, access, path.normal);
    HANDLE h = impl_->kernel.AddHandle(std::move(object));
    // Set last so that nothing in between overwrites it. For CREATE_ALWAYS and OPEN_ALWAYS a file
    // that was already there is still a success, and this code is how the caller learns of it.
    SetLastError(exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                         : NO_ERROR);
    return h;
}

// The byte count is cleared before the transfer and set after it, both through guarded
// copies; a count the caller cannot be given fails the call before anything moves. The
// file or device only ever sees a count of the file system's own.
BOOL FileSystem::ReadFile(HANDLE h, LPVOID buffer, DWORD count, LPDWORD read) {
    if (!StoreWord(read, 0)) return Fail(ERROR_NOACCESS);
    // The shared_ptr keeps the object alive through the transfer, even if another thread closes
    // the handle meanwhile.
    auto object = impl_->kernel.LookupObject(h);
    DWORD got = 0;
    BOOL ok;
    if (auto file = std::dynamic_pointer_cast<FileObject>(object)) {
        // A null buffer is accepted with a count of 0, where nothing is moved.
        if (!buffer && count) return Fail(ERROR_INVALID_PARAMETER);
        ok = file->Read(buffer, count, &got);
    } else if (auto dev = std::dynamic_pointer_cast<DeviceObject>(object)) {
        ok = dev->handle().Read(buffer, count, &got);
    } else {
        return Fail(ERROR_INVALID_HANDLE);
    }
    // The transfer is over by now, so on this failure a file's position has already moved.
    if (!StoreWord(read, got)) return Fail(ERROR_NOACCESS);
    return ok;
}

BOOL FileSystem::WriteFile(HANDLE h, LPCVOID buffer, DWORD count, LPDWORD written) {
    if (!StoreWord(written, 0)) return Fail(ERROR_NOACCESS);
    auto object = impl_->kernel.LookupObject(h);
    DWORD put = 0;
    BOOL ok;
    if (auto file = std::dynamic_pointer_cast<FileObject>(object)) {
        if (!buffer && count) return Fail(ERROR_INVALID_PARAMETER);
        ok = file->Write(buffer, count, &put);
    } else if (auto dev = std::dynamic_pointer_cast<DeviceObject>(object)) {
        ok = dev->handle().Write(buffer, count, &put);
    } else {
        return Fail(ERROR_INVALID_HANDLE);
    }
    // The count is handed back when the write failed too: a write cut after 64 bytes returns FALSE
    // and reports 64.
    if (!StoreWord(written, put)) return Fail(ERROR_NOACCESS);
    return ok;
}

DWORD FileSystem::SetFilePointer(HANDLE h, LONG distance, PLONG distanceHigh, DWORD method) {
    auto object = impl_->kernel.LookupObject(h);
    if (auto file = std::dynamic_pointer_cast<FileObject>(object)) return file->Seek(distance, distanceHigh, method);
    if (auto dev = std::dynamic_pointer_cast<DeviceObject>(object))
        return dev->handle().Seek(distance, distanceHigh, method);
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_SET_FILE_POINTER;
}

// Checks the handle and counts the call for FlushCount. Write keeps no buffer of its own, so there
// is nothing to pass on here; no host sync is made.
BOOL FileSystem::FlushFileBuffers(HANDLE h) {
    auto object = impl_->kernel.LookupObject(h);
    if (!std::dynamic_pointer_cast<FileObject>(object) && !std::dynamic_pointer_cast<DeviceObject>(object))
        return Fail(ERROR_INVALID_HANDLE);
    std::lock_guard lock(impl_->mutex);
    ++impl_->flushes;
    return TRUE;
}

BOOL FileSystem::SetEndOfFile(HANDLE h) {
    auto object = impl_->kernel.LookupObject(h);
    if (auto file = std::dynamic_pointer_cast<FileObject>(object)) return file->Truncate();
    // A device handle is valid but has no end to set, so it gets a different error from an unknown
    // handle.
    return Fail(std::dynamic_pointer_cast<DeviceObject>(object) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
}

DWORD FileSystem::GetFileSize(HANDLE h, LPDWORD sizeHigh) {
    auto object = impl_->kernel.LookupObject(h);
    if (auto file = std::dynamic_pointer_cast<FileObject>(object)) return file->Size(sizeHigh);
    SetLastError(std::dynamic_pointer_cast<DeviceObject>(object) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
    return INVALID_FILE_SIZE;
}

BOOL FileSystem::DeleteFile(LPCWSTR name) {
    if (!name) return Fail(ERROR_INVALID_PARAMETER);
    if (Devices::IsDeviceName(name)) return Fail(ERROR_ACCESS_DENIED);
    auto parsed = ParsePath(name);
    if (auto* e = std::get_if<DWORD>(&parsed)) return Fail(*e);
    auto& path = std::get<ParsedPath>(parsed);
    if (path.parts.empty()) return Fail(ERROR_ACCESS_DENIED);
    // Held from the walk to the unlink, so no CreateFile can record a new open of the file in
    // between.
    std::lock_guard lock(impl_->mutex);
    auto parent = impl_->OpenParent(path.parts, false);
    if (auto* e = std::get_if<DWORD>(&parent)) return Fail(*e);
    const int dirFd = std::get<UniqueFd>(parent).get();
    const std::string leafName = MatchName(dirFd, path.parts.back());
    const char* leaf = leafName.c_str();
    struct stat st {};
    if (::fstatat(dirFd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(ErrorFromErrno(errno));
    if (!S_ISREG(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    auto it = impl_->opens.find(FileKey{st.st_dev, st.st_ino});
    // One open with read or write access blocks the delete, whatever it shares. An open with
    // neither does not; the host then keeps the data until that descriptor is closed.
    if (it != impl_->opens.end())
        for (const auto& rec : it->second)
            if (rec.access & (GENERIC_READ | GENERIC_WRITE)) return Fail(ERROR_SHARING_VIOLATION);
    if (::unlinkat(dirFd, leaf, 0) != 0) return Fail(ErrorFromErrno(errno));
    return TRUE;
}

DWORD FileSystem::GetFileAttributes(LPCWSTR name) {
    auto fail = [](DWORD e) {
        SetLastError(e);
        return INVALID_FILE_ATTRIBUTES;
    };
    if (!name) return fail(ERROR_INVALID_PARAMETER);
    if (Devices::IsDeviceName(name)) return fail(ERROR_FILE_NOT_FOUND);
    auto parsed = ParsePath(name);
    if (auto* e = std::get_if<DWORD>(&parsed)) return fail(*e);
    auto& path = std::get<ParsedPath>(parsed);
    // The root has no last component for Leaf to look up, so it is answered without asking the
    // host.
    if (path.parts.empty()) return kFileAttributeDirectory;
    auto parent = impl_->OpenParent(path.parts, false);
    if (auto* e = std::get_if<DWORD>(&parent)) return fail(*e);
    struct stat st {};
    if (::fstatat(std::get<UniqueFd>(parent).get(), Leaf(parent, path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(ErrorFromErrno(errno));
    if (S_ISDIR(st.st_mode)) return kFileAttributeDirectory;
    if (S_ISREG(st.st_mode)) return FILE_ATTRIBUTE_NORMAL;
    return fail(ERROR_ACCESS_DENIED);
}

BOOL FileSystem::CreateDirectory(LPCWSTR name) {
    if (!name) return Fail(ERROR_INVALID_PARAMETER);
    if (Devices::IsDeviceName(name)) return Fail(ERROR_ACCESS_DENIED);
    auto parsed = ParsePath(name);
    if (auto* e = std::get_if<DWORD>(&parsed)) return Fail(*e);
    auto& path = std::get<ParsedPath>(parsed);
    if (path.parts.empty()) return Fail(ERROR_ALREADY_EXISTS);
    // Parents are not created: "\a\b" without "\a" fails with ERROR_PATH_NOT_FOUND.
    auto parent = impl_->OpenParent(path.parts, false);
    if (auto* e = std::get_if<DWORD>(&parent)) return Fail(*e);
    // Leaf turns "temp" into an existing "Temp", so mkdirat fails with EEXIST instead of making a
    // second folder that differs only in case.
    if (::mkdirat(std::get<UniqueFd>(parent).get(), Leaf(parent, path).c_str(), 0777) != 0)
        return Fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFromErrno(errno));
    return TRUE;
}

BOOL FileSystem::DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inLen, LPVOID out, DWORD outLen,
                                 LPDWORD returned) {
    // The object is held for the length of the call. DeviceObject is final, so an
    // object is one exactly when its dynamic type is: a type comparison in place of a
    // dynamic cast, as every request of a device open comes this way.
    const std::shared_ptr<KObject> object = impl_->kernel.LookupObject(h);
    KObject* raw = object.get();
    // The null test has to come first, as typeid of a dereferenced null pointer throws. A file
    // handle is refused in the same way as an unknown one.
    if (!raw || typeid(*raw) != typeid(DeviceObject)) return Fail(ERROR_INVALID_HANDLE);
    return static_cast<DeviceObject*>(raw)->handle().IoControl(code, in, inLen, out, outLen, returned);
}

// ---- Controller API ---------------------------------------------------------------------

std::optional<std::filesystem::path> FileSystem::HostPath(std::u16string_view devicePath) const {
    // Works on the text alone: the entry need not exist, and the components keep the case given
    // instead of being matched to the host's entries.
    auto parsed = ParsePath(devicePath);
    if (std::holds_alternative<DWORD>(parsed)) return std::nullopt;
    std::filesystem::path p = root_;
    for (const auto& part : std::get<ParsedPath>(parsed).parts) p /= part;
    return p;
}

// Gives the whole content or nullopt, never a part: a file larger than `limit` is refused, not
// cut.
std::optional<std::string> FileSystem::ReadAll(std::u16string_view devicePath, size_t limit) const {
    auto parsed = ParsePath(devicePath);
    if (std::holds_alternative<DWORD>(parsed) || std::get<ParsedPath>(parsed).parts.empty()) return std::nullopt;
    auto& path = std::get<ParsedPath>(parsed);
    auto parent = impl_->OpenParent(path.parts, false);
    if (std::holds_alternative<DWORD>(parent)) return std::nullopt;
    // O_NONBLOCK keeps a fifo from blocking the open; the check below then turns away anything but
    // a regular file.
    UniqueFd fd(::openat(std::get<UniqueFd>(parent).get(), Leaf(parent, path).c_str(),
                         O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Refuses a large file before reading any of it; the test inside the loop covers growth after
    // this point.
    if (static_cast<uintmax_t>(st.st_size) > limit) return std::nullopt;
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        // The file may grow while it is read (a host program beside the simulator).
        if (static_cast<size_t>(n) > limit - out.size()) return std::nullopt;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Replaces the content and, unlike CreateFile, makes the folders on the way. Opens held by handles
// are not consulted. When a write fails midway the old content is already gone and the bytes
// written so far stay.
bool FileSystem::WriteAll(std::u16string_view devicePath, std::string_view bytes) {
    auto parsed = ParsePath(devicePath);
    if (std::holds_alternative<DWORD>(parsed) || std::get<ParsedPath>(parsed).parts.empty()) return false;
    auto& path = std::get<ParsedPath>(parsed);
    auto parent = impl_->OpenParent(path.parts, true);
    if (std::holds_alternative<DWORD>(parent)) return false;
    UniqueFd fd(::openat(std::get<UniqueFd>(parent).get(), Leaf(parent, path).c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool FileSystem::Exists(std::u16string_view devicePath) const {
    auto parsed = ParsePath(devicePath);
    if (std::holds_alternative<DWORD>(parsed)) return false;
    auto& path = std::get<ParsedPath>(parsed);
    // The root always exists and has no last component to look up.
    if (path.parts.empty()) return true;
    auto parent = impl_->OpenParent(path.parts, false);
    if (std::holds_alternative<DWORD>(parent)) return false;
    struct stat st {};
    // True for an entry of any kind; a link counts by itself, whether or not its target exists.
    return ::fstatat(std::get<UniqueFd>(parent).get(), Leaf(parent, path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Counts opens by file identity, so an open made under another spelling is included. A path that
// cannot be found gives 0, just like a file nobody has open.
size_t FileSystem::OpenCount(std::u16string_view devicePath) const {
    auto parsed = ParsePath(devicePath);
    if (std::holds_alternative<DWORD>(parsed) || std::get<ParsedPath>(parsed).parts.empty()) return 0;
    auto& path = std::get<ParsedPath>(parsed);
    auto parent = impl_->OpenParent(path.parts, false);
    if (std::holds_alternative<DWORD>(parent)) return 0;
    struct stat st {};
    if (::fstatat(std::get<UniqueFd>(parent).get(), Leaf(parent, path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->opens.find(FileKey{st.st_dev, st.st_ino});
    return it == impl_->opens.end() ? 0 : it->second.size();
}

uint64_t FileSystem::FlushCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->flushes;
}

FaultPlan& FileSystem::faults(std::string_view call, std::u16string_view target) {
    // "*" is passed on bare: NormalPattern would turn it into "\*", which no longer matches names
    // without a leading backslash, such as those of devices.
    if (target.empty() || target == u"*") return impl_->faults(call, u"*");
    return impl_->faults(call, NormalPattern(target));
}

void FileSystem::ClearFaults() {
    impl_->faults.ClearAll();
}

}  // namespace sim::ce

// ---------------------------------------------------------------------------------
// Platform functions
// ---------------------------------------------------------------------------------
namespace {
// Looked up at each call rather than kept, so the platform functions follow whichever System is
// current.
sim::ce::FileSystem& Files() { return sim::ce::System::Current().files(); }

// The caller's path, read through guarded copies before the file system looks at it:
// nullopt (and ERROR_NOACCESS) when it cannot be read; NULL stays NULL.
struct CallerPath {
    explicit CallerPath(LPCWSTR name) : given(name != nullptr) {
        if (!name) return;
        text = sim::ce::caller::ReadString(name, std::nullopt);
        if (!text) SetLastError(ERROR_NOACCESS);
    }
    // NULL counts as readable, so that the file system itself can refuse it with
    // ERROR_INVALID_PARAMETER.
    bool readable() const { return !given || text.has_value(); }
    // Points into this object's copy, so it is valid only as long as the CallerPath lives.
    LPCWSTR get() const { return text ? text->c_str() : nullptr; }

    // Tells a NULL name from one whose copy failed, as `text` is empty in both cases.
    bool given;
    std::optional<std::u16string> text;
};
}  // namespace

extern "C" {

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                   DWORD dwCreationDisposition, DWORD, HANDLE) {
    // The unnamed parameters (security attributes, flags and template) have no effect on the open.
    const CallerPath name(lpFileName);
    if (!name.readable()) return INVALID_HANDLE_VALUE;
    return Files().CreateFile(name.get(), dwDesiredAccess, dwShareMode, dwCreationDisposition);
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead, LPOVERLAPPED) {
    return Files().ReadFile(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED) {
    // The data buffer is passed on uncopied. For a file, an unreadable one comes back from the
    // host as EFAULT, which Write reports as ERROR_NOACCESS.
    return Files().WriteFile(hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten);
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
    return Files().SetFilePointer(hFile, lDistanceToMove, lpDistanceToMoveHigh, dwMoveMethod);
}

BOOL FlushFileBuffers(HANDLE hFile) { return Files().FlushFileBuffers(hFile); }

BOOL SetEndOfFile(HANDLE hFile) { return Files().SetEndOfFile(hFile); }

BOOL DeleteFileW(LPCWSTR lpFileName) {
    const CallerPath name(lpFileName);
    return name.readable() ? Files().DeleteFile(name.get()) : FALSE;
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) { return Files().GetFileSize(hFile, lpFileSizeHigh); }

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
    const CallerPath name(lpFileName);
    return name.readable() ? Files().GetFileAttributes(name.get()) : INVALID_FILE_ATTRIBUTES;
}

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES) {
    const CallerPath name(lpPathName);
    return name.readable() ? Files().CreateDirectory(name.get()) : FALSE;
}

// One function with the file system's part inline: every request of a device open
// comes this way.
[[gnu::flatten]] BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                      LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED) {
    return Files().DeviceIoControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                                   lpBytesReturned);
}

}  // extern "C"
