/*
 * Keeps a registry in memory as a tree of keys and values under four roots, and serves it both to
 * C functions with the platform's signatures and to a controller API that names keys by path. A
 * handle call first turns its HKEY into a node through the kernel and then takes the registry lock
 * to work on the tree. Changes made under the lock collect the notifications they match, and Fire
 * signals those after the lock is released. A deleted key lives on while a handle holds it, but it
 * is marked, and calls that use it check the mark under the lock. Two counters, one for key
 * changes and one for all changes, tell the path cache and outside pollers when what they know is
 * stale.
 */
#include "ce/registry.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "ce/caller_memory.h"
#include "ce/kernel.h"
#include "ce/system.h"
#include "ce/textconv.h"

namespace sim::ce {

// A name folded (letters as capitals) for a look-up among a key's children, which are
// kept by their folded names: names of up to kInline units (every name the platform
// uses) are folded into the object itself.
class FoldedName {
public:
    explicit FoldedName(std::u16string_view name) {
        // The limit is inclusive: a name of 64 units is folded in place, one of 65 goes through
        // the allocating FoldCase.
        if (name.size() <= kInline) {
            for (size_t i = 0; i < name.size(); ++i) inline_[i] = text::FoldChar(name[i]);
            view_ = {inline_, name.size()};
        } else {
            long_ = text::FoldCase(name);
            view_ = long_;
        }
    }
    // view_ points into this object's own storage, so a copy would keep a view of the original's
    // buffer; copying is therefore ruled out.
    FoldedName(const FoldedName&) = delete;
    FoldedName& operator=(const FoldedName&) = delete;
    std::u16string_view view() const { return view_; }

private:
    static constexpr size_t kInline = 64;
    // Left uninitialised on purpose of cost: just the first name.size() units are written, and
    // view_ covers exactly those.
    char16_t inline_[kInline];
    std::u16string long_;
    std::u16string_view view_;
};

// One key of the tree. Ownership runs downwards through children, while parent is a plain pointer,
// so a parent must clear it in its children before it can go away; MarkDeleted does that. The name
// is set before the node joins the tree and is not changed afterwards.
struct RegNode {
    std::u16string name;
    RegNode* parent = nullptr;  // null for a root and for a deleted key
    // Copied from the parent when the key is made, so that Save can write the key's heading
    // without climbing to the root.
    RegRoot root = RegRoot::LocalMachine;
    // By folded name, so in the order of the folded names.
    std::map<std::u16string, std::shared_ptr<RegNode>, std::less<>> children;
    struct Named {
        std::u16string name;
        RegValue value;
    };
    std::vector<Named> values;  // in the order they were first set
    // Set once by MarkDeleted and not cleared again. Creating the same path later makes a new
    // node, so old handles keep failing with kErrorKeyDeleted instead of reaching the new key.
    bool deleted = false;
    uint64_t valueChanges = 0;  // values set or deleted: what a REG_NOTIFY_CHANGE_LAST_SET watch sees

    // Searches in order, ignoring case. The returned pointer goes into the values vector and is
    // good only until a value is added or erased, so use it under the same hold of the registry
    // lock.
    Named* FindValue(std::u16string_view n) {
        for (auto& v : values)
            if (text::EqualsNoCase(v.name, n)) return &v;
        return nullptr;
    }
};

namespace {

// An open key: what an HKEY handle refers to.
class RegKeyObject final : public KObject {
public:
    explicit RegKeyObject(std::shared_ptr<RegNode> n) : node(std::move(n)) {}
    std::string Describe() const override { return "registry key \"" + text::ToUtf8(node->name) + "\""; }
    const std::shared_ptr<RegNode> node;
};

// Splits at backslashes and drops empty parts, so leading, doubled and trailing backslashes do not
// matter: "\a\\b\" gives {a, b}. A path of backslashes alone, or an empty one, gives no parts,
// which callers take to mean the starting key itself.
std::vector<std::u16string> SplitPath(std::u16string_view path) {
    std::vector<std::u16string> parts;
    size_t start = 0;
    // The bound is inclusive because start equals the size after a trailing backslash; that round
    // finds an empty part and leaves through the break.
    while (start <= path.size()) {
        size_t bs = path.find(u'\\', start);
        size_t end = bs == std::u16string_view::npos ? path.size() : bs;
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        if (bs == std::u16string_view::npos) break;
        start = bs + 1;
    }
    return parts;
}

// Key and value names must survive a registry file: no control characters (a line
// break would end the line) and no unpaired surrogates (text that has no UTF-8 form).
bool IsWritableName(std::u16string_view s) {
    for (char16_t c : s)
        if (c < 0x20) return false;
    return !text::FirstUnpairedSurrogate(s);
}

// Climbs the parent links from node, so it must run before MarkDeleted cuts them; afterwards a
// deleted key has no ancestor but itself.
bool IsAncestorOrSelf(const RegNode* ancestor, const RegNode* node) {
    for (const RegNode* n = node; n; n = n->parent)
        if (n == ancestor) return true;
    return false;
}

// Stores each unit low byte first, the order registry strings have on the platform: u'A' (0x0041)
// becomes 41 00. No terminator is added; callers that want one put it into s.
std::vector<BYTE> Utf16Bytes(std::u16string_view s) {
    std::vector<BYTE> out;
    for (char16_t c : s) {
        out.push_back(static_cast<BYTE>(c & 0xFF));
        out.push_back(static_cast<BYTE>(c >> 8));
    }
    return out;
}

// The inverse of Utf16Bytes. An odd number of bytes cannot be whole units and gives nullopt; no
// bytes give an empty string. Terminators stay in the result for the caller to cut.
std::optional<std::u16string> BytesToUtf16(const std::vector<BYTE>& data) {
    if (data.size() % 2) return std::nullopt;
    std::u16string s(data.size() / 2, u'\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    return s;
}

// The root HKEYs are fixed constants and not kernel handles, so they are recognised here before
// any kernel look-up is tried.
std::optional<RegRoot> PredefinedRoot(HKEY key) {
    if (key == HKEY_CLASSES_ROOT) return RegRoot::ClassesRoot;
    if (key == HKEY_CURRENT_USER) return RegRoot::CurrentUser;
    if (key == HKEY_LOCAL_MACHINE) return RegRoot::LocalMachine;
    if (key == HKEY_USERS) return RegRoot::Users;
    return std::nullopt;
}

// A key or value name of the caller (NULL is the empty name); nullopt when it cannot
// be read.
std::optional<std::u16string> WideArg(LPCWSTR s) { return caller::ReadString(s, std::u16string()); }

// The caller's data buffer and its size word, reached through guarded copies (a
// value's bytes are handed over as the platform does: the size word always says how
// many there are, the bytes only when they fit).
LONG AnswerValue(const RegValue& value, LPDWORD type, LPBYTE data, LPDWORD cbData) {
    // The type goes out first, so a caller whose buffer turns out too small still learns it.
    if (type && !caller::Store<DWORD>(type, value.type)) return ERROR_INVALID_PARAMETER;
    if (!cbData) return ERROR_SUCCESS;  // a type probe
    const auto size = static_cast<DWORD>(value.data.size());
    DWORD room = 0;
    // The incoming size counts only when there is a buffer. With a null data pointer the call is a
    // size query and whatever the size word held is ignored.
    if (data && !caller::Load<DWORD>(cbData, room)) return ERROR_INVALID_PARAMETER;
    // For a 10-byte value and room for 4, the buffer is left untouched, the size word becomes 10
    // and the answer is ERROR_MORE_DATA. With no buffer the size word also becomes 10, but the
    // answer is ERROR_SUCCESS.
    const bool fits = data && room >= size;
    if (fits && !caller::CopyOut(data, value.data.data(), size)) return ERROR_INVALID_PARAMETER;
    if (!caller::Store<DWORD>(cbData, size)) return ERROR_INVALID_PARAMETER;
    return data && !fits ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

}  // namespace

// A registry change notification: a waitable object that stays signalled from a
// matching change until CeFindNextRegChange re-arms it.
class RegChangeNotification final : public Waitable {
public:
    RegChangeNotification(std::weak_ptr<RegNode> n, bool sub, DWORD f) : node(std::move(n)), subtree(sub), filter(f) {}
    bool IsSignalled() const override { return signalled; }
    std::string Describe() const override { return "registry change notification"; }

    bool signalled = false;  // changed only inside Kernel::Modify
    // Weak, so that a watch does not keep a deleted key's node alive; Notify and DeleteKeyLocked
    // lock it for as long as they look at it.
    const std::weak_ptr<RegNode> node;
    const bool subtree;
    const DWORD filter;
};

using Fired = std::vector<std::shared_ptr<RegChangeNotification>>;

// The keys that paths led to, for the paths looked up again and again (a driver opens
// the same key at every poll, the rig reads the same values at every reading). An
// entry is the key a path named below a starting key (or, with no starting key, a
// whole path as the controller API reads it), or null when it named none. Entries hold
// only while no key has been created or deleted since: the cache is emptied at the
// first look-up after such a change. Used with the registry lock held.
class KeyPathCache {
public:
    // The cached answer for `path` from `from`; nullopt when there is none.
    std::optional<std::shared_ptr<RegNode>> Find(uint64_t keyGeneration, const RegNode* from, std::u16string_view path) {
        // Emptying everything also protects the raw `from` pointers: a node can be freed only
        // after a deletion, which moves the generation, so an entry cannot be matched by a new
        // node that happens to get the same address.
        if (keyGeneration != generation_) {
            for (Entry& e : entries_) e = Entry{};
            generation_ = keyGeneration;
            return std::nullopt;
        }
        for (const Entry& e : entries_)
            if (e.used && e.from == from && Same(e.path, path)) return e.node;
        return std::nullopt;
    }
    // Records no generation of its own. It relies on a Find with the current generation under the
    // same hold of the lock, which has already emptied the cache if it was stale.
    void Store(const RegNode* from, std::u16string_view path, std::shared_ptr<RegNode> node) {
        Entry& e = entries_[next_];
        // Goes round the array: after entry 7 comes (7 + 1) % 8 = 0.
        next_ = (next_ + 1) % entries_.size();
        e.used = true;
        e.from = from;
        // Copied, because the view usually refers to the caller's text, which need not outlive the
        // call.
        e.path.assign(path);
        e.node = std::move(node);
    }

private:
    // Compares exact units, without folding. "Soft" and "soft" thus take two entries that lead to
    // the same key, which costs a slot but gives no wrong answer.
    static bool Same(std::u16string_view a, std::u16string_view b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
    }
    struct Entry {
        bool used = false;
        const RegNode* from = nullptr;
        std::u16string path;
        std::shared_ptr<RegNode> node;
    };
    std::array<Entry, 8> entries_;
    size_t next_ = 0;  // the entry the next Store replaces (oldest first)
    uint64_t generation_ = 0;
};

// The state behind Registry. The mutex guards the tree, the watches, the path cache, the planned
// faults and the backing path. Methods ending in Locked, and those that walk the tree, expect it
// held; it is not recursive, so they must not call back into public methods that lock it.
struct Registry::Impl {
    explicit Impl(Kernel& k) : kernel(k) {
        for (RegRoot r : kAllRoots) {
            auto node = std::make_shared<RegNode>();
            node->name = RootName(r);
            node->root = r;
            // Placed by the enum's value, which is how every look-up indexes the array. The roots
            // are not replaced or deleted afterwards, so the array can be read without the lock.
            roots[static_cast<size_t>(r)] = node;
        }
    }

    Kernel& kernel;
    mutable std::mutex mutex;
    // Moved (registry lock held) by every change of a key or a value: see ChangeGeneration.
    std::atomic<uint64_t> generation{0};
    // Moved (registry lock held) by every key created or deleted: what paths lead to
    // changes only then.
    uint64_t keyGeneration = 0;
    // Mutable because const look-ups such as FindPath fill it.
    mutable KeyPathCache paths;
    std::array<std::shared_ptr<RegNode>, 4> roots;
    // Weak, so that closing the last handle ends a watch; expired entries are swept out by Notify.
    std::vector<std::weak_ptr<RegChangeNotification>> watches;
    // While this is empty, FlushKey writes no file and just counts the flush.
    std::filesystem::path backing;
    uint64_t flushes = 0;
    // A failure planned by FailSetValue for coming SetValue calls on one key.
    struct SetFault {
        std::u16string key;   // folded full path
        std::u16string name;  // folded, or "*"
        LONG error;
        // Failures left to deliver; TakeSetFault removes the entry when this reaches zero.
        int count;
    };
    std::vector<SetFault> setFaults;

    // ---- handles ----------------------------------------------------------------
    // The node an HKEY names (kernel lookup; call without the registry lock).
    std::shared_ptr<RegNode> NodeOf(HKEY key) const {
        if (auto root = PredefinedRoot(key)) return roots[static_cast<size_t>(*root)];
        auto obj = kernel.Lookup<RegKeyObject>(reinterpret_cast<HANDLE>(key));
        return obj ? obj->node : nullptr;
    }

    // The same for the length of one call, never to be kept (a weak pointer made from
    // it would follow the open key, not the node): it shares the open key's ownership,
    // which holds the node, instead of taking a reference of the node's own.
    std::shared_ptr<RegNode> BorrowNode(HKEY key) const {
        if (auto root = PredefinedRoot(key)) return roots[static_cast<size_t>(*root)];
        auto obj = kernel.Lookup<RegKeyObject>(reinterpret_cast<HANDLE>(key));
        if (!obj) return nullptr;
        // Fetched before the next line moves obj away; the returned pointer then points at the
        // node while counting as an owner of the open key.
        RegNode* node = obj->node.get();
        return std::shared_ptr<RegNode>(std::move(obj), node);
    }

    HKEY NewHandle(std::shared_ptr<RegNode> node) {
        return reinterpret_cast<HKEY>(kernel.AddHandle(std::make_shared<RegKeyObject>(std::move(node))));
    }

    // Signals through Kernel::Modify, so it must be called after the registry lock is released. A
    // notification listed more than once, as when one load makes several matching changes, is just
    // set again.
    void Fire(const Fired& fired) {
        for (const auto& n : fired) kernel.Modify(*n, [&] { n->signalled = true; });
    }

    // ---- tree (registry lock held) ------------------------------------------------
    static RegNode* Child(RegNode* parent, std::u16string_view name) {
        // The map's transparent comparison accepts a view, so a look-up needs no key string of its
        // own and, for short names, no allocation.
        auto it = parent->children.find(FoldedName(name).view());
        return it == parent->children.end() ? nullptr : it->second.get();
    }

    // Like Child, but hands out ownership. It serves the last step of a walk, whose result may
    // outlive the lock; the steps before it use Child and leave the reference counts alone.
    static std::shared_ptr<RegNode> ChildShared(RegNode* parent, std::u16string_view name) {
        auto it = parent->children.find(FoldedName(name).view());
        return it == parent->children.end() ? nullptr : it->second;
    }

    // An empty parts list returns `from` itself, so callers that delete the result must make sure
    // they did not get a root.
    static std::shared_ptr<RegNode> Walk(const std::shared_ptr<RegNode>& from, const std::vector<std::u16string>& parts) {
        if (parts.empty()) return from;
        RegNode* node = from.get();
        // Stops one short of the end: for {a, b, c} it steps through a and b with plain pointers,
        // and the last line fetches c as a shared one.
        for (size_t i = 0; i + 1 < parts.size() && node; ++i) node = Child(node, parts[i]);
        return node ? ChildShared(node, parts.back()) : nullptr;
    }

    // Creates the missing keys of the path; `created` tells whether the last one is new.
    std::shared_ptr<RegNode> Ensure(std::shared_ptr<RegNode> from, const std::vector<std::u16string>& parts,
                                    bool* created, Fired& fired) {
        // Overwritten for each part, so it ends up describing the last one. If only a exists,
        // a\b\c gives false, true, true; an empty path leaves it false, as the starting key was
        // already there.
        bool made = false;
        for (const auto& p : parts) {
            auto next = ChildShared(from.get(), p);
            made = !next;
            if (!next) {
                next = std::make_shared<RegNode>();
                next->name = p;
                next->parent = from.get();
                next->root = from->root;
                // The map key is folded, while the node keeps the spelling it was created with.
                // Opening it later in another case does not change that spelling.
                from->children.emplace(text::FoldCase(p), next);
                ++keyGeneration;
                Changed();
                // Reported on the parent, whose set of subkeys changed. Each missing level reports
                // separately, so creating a\b\c can match a watch on the start, on a and on b.
                Notify(from.get(), REG_NOTIFY_CHANGE_NAME, fired);
            }
            from = next;
        }
        if (created) *created = made;
        return from;
    }

    // Called after the change itself has been made in the tree. The release order pairs with the
    // acquire load in ChangeGeneration, and a poller that sees a new number and then reads waits
    // on the lock until the change is complete.
    void Changed() { generation.fetch_add(1, std::memory_order_release); }

    // Adds to `fired` the watches that match a change of the given kind at `changed`, and signals
    // nothing itself, because signalling enters the kernel and must wait until the lock is
    // released.
    void Notify(const RegNode* changed, DWORD kind, Fired& fired) {
        for (auto it = watches.begin(); it != watches.end();) {
            auto w = it->lock();
            if (!w) {
                // erase returns the following entry, so this branch must not advance the iterator
                // again.
                it = watches.erase(it);
                continue;
            }
            ++it;
            auto node = w->node.lock();
            if (!node || node->deleted || !(w->filter & kind)) continue;
            // A plain watch matches only its own key, a subtree watch also the keys below it: a
            // subtree watch on a matches a change in a\b\c, because climbing from c reaches a.
            if (node.get() == changed || (w->subtree && IsAncestorOrSelf(node.get(), changed))) fired.push_back(w);
        }
    }

    // An existing value is replaced in place and keeps its position and original spelling; a new
    // one goes to the end. Storing the same bytes again still counts as a change and still
    // notifies.
    void SetLocked(RegNode* node, std::u16string_view name, RegValue value, Fired& fired) {
        if (auto* v = node->FindValue(name))
            v->value = std::move(value);
        else
            node->values.push_back({std::u16string(name), std::move(value)});
        ++node->valueChanges;
        Changed();
        Notify(node, REG_NOTIFY_CHANGE_LAST_SET, fired);
    }

    bool DeleteValueLocked(RegNode* node, std::u16string_view name, Fired& fired) {
        for (auto it = node->values.begin(); it != node->values.end(); ++it) {
            if (text::EqualsNoCase(it->name, name)) {
                // The loop must not go on after erase, which invalidates the iterator. It need not
                // either, since SetLocked keeps names unique without regard to case.
                node->values.erase(it);
                ++node->valueChanges;
                Changed();
                Notify(node, REG_NOTIFY_CHANGE_LAST_SET, fired);
                return true;
            }
        }
        return false;
    }

    // Marks the whole subtree, so that handles to subkeys also report the deletion. Clearing
    // parent matters because such a handle may keep a child alive after the node above it has been
    // freed.
    static void MarkDeleted(RegNode* node) {
        node->deleted = true;
        node->parent = nullptr;
        for (auto& [k, child] : node->children) MarkDeleted(child.get());
    }

    // Removes a key with everything below it. The node must not be a root, since its parent is
    // used without a check. Watches are collected first, while the parent links are whole and
    // nothing is marked yet; the parent is notified last, once the key is gone from it.
    void DeleteKeyLocked(RegNode* node, Fired& fired) {
        RegNode* parent = node->parent;
        // Watches on the deleted key or below it fire whatever their filter.
        for (auto& weak : watches) {
            auto w = weak.lock();
            if (!w) continue;
            auto wn = w->node.lock();
            if (wn && !wn->deleted && IsAncestorOrSelf(node, wn.get())) fired.push_back(w);
        }
        auto keep = ChildShared(parent, node->name);  // keeps the node alive until marked
        parent->children.erase(text::FoldCase(node->name));
        MarkDeleted(node);
        ++keyGeneration;
        Changed();
        Notify(parent, REG_NOTIFY_CHANGE_NAME, fired);
    }

    // Puts names in front while climbing, with a backslash before every name except the root's.
    // The key must not be deleted, or the missing parent would make it look like a root. The
    // result has the form FailSetValue builds, as TakeSetFault compares the two directly.
    static std::u16string FoldedPath(const RegNode* node) {
        std::u16string path;
        for (const RegNode* n = node; n; n = n->parent) path = (n->parent ? u"\\" : u"") + n->name + path;
        return text::FoldCase(path);
    }

    // Returns the error planned for this key and value, using up one of its failures, or nullopt
    // when the write may go ahead. The first matching entry in the order of planning wins.
    std::optional<LONG> TakeSetFault(const RegNode* node, std::u16string_view name) {
        // The usual case, left early so that ordinary writes do not pay for building the folded
        // path.
        if (setFaults.empty()) return std::nullopt;
        std::u16string key = FoldedPath(node);
        std::u16string folded = text::FoldCase(name);
        for (auto it = setFaults.begin(); it != setFaults.end(); ++it) {
            if (it->key == key && (it->name == u"*" || it->name == folded)) {
                // Copied out because the next line may erase the entry it comes from.
                LONG e = it->error;
                if (--it->count <= 0) setFaults.erase(it);
                return e;
            }
        }
        return std::nullopt;
    }

    // "HKEY_CURRENT_USER\a\b" or "a\b" (below HKEY_LOCAL_MACHINE): the root and parts.
    std::pair<std::shared_ptr<RegNode>, std::vector<std::u16string>> ParseKeyPath(std::u16string_view path) const {
        auto parts = SplitPath(path);
        RegRoot root = RegRoot::LocalMachine;
        if (!parts.empty()) {
            if (auto r = ParseRootName(parts.front())) {
                root = *r;
                parts.erase(parts.begin());
            }
        }
        return {roots[static_cast<size_t>(root)], std::move(parts)};
    }

    // The key at `path` below `from` (parts split at backslashes, empty ones skipped, as
    // SplitPath does), walked from views into the path without building its parts.
    static std::shared_ptr<RegNode> WalkPath(const std::shared_ptr<RegNode>& from, std::u16string_view path) {
        // Intermediate keys are held as plain pointers, which is enough while the registry lock
        // keeps the tree still.
        RegNode* node = from.get();
        std::u16string_view pending;  // the part seen last, looked up once the next comes
        for (size_t start = 0; start <= path.size();) {
            const size_t bs = path.find(u'\\', start);
            const size_t end = bs == std::u16string_view::npos ? path.size() : bs;
            if (end > start) {
                // A further part has turned up, so the pending one is not the last and a plain
                // Child step will do. For "a\b" this steps into a when b is seen, and b is left to
                // ChildShared at the end.
                if (!pending.empty() && !(node = Child(node, pending))) return nullptr;
                pending = path.substr(start, end - start);
            }
            if (bs == std::u16string_view::npos) break;
            start = bs + 1;
        }
        // No part at all, as in "" or "\", names the starting key.
        if (pending.empty()) return from;
        return ChildShared(node, pending);
    }

    // WalkPath through the cache of paths.
    std::shared_ptr<RegNode> CachedWalkPath(const std::shared_ptr<RegNode>& from, std::u16string_view path) const {
        // The dereferenced answer may be null, a remembered miss; it saves the walk for keys that
        // are polled before they exist.
        if (auto cached = paths.Find(keyGeneration, from.get(), path)) return *cached;
        auto node = WalkPath(from, path);
        paths.Store(from.get(), path, node);
        return node;
    }

    // The key at `path`, read as ParseKeyPath reads it.
    std::shared_ptr<RegNode> FindPath(std::u16string_view path) const {
        // The null starting key keeps these entries apart from those of CachedWalkPath. A leading
        // root name is understood here, but below an open key the same text is an ordinary subkey
        // name.
        if (auto cached = paths.Find(keyGeneration, nullptr, path)) return *cached;
        auto node = FindPathUncached(path);
        paths.Store(nullptr, path, node);
        return node;
    }

    // `read` applied to the value `name` of the key at `path` (under the registry lock,
    // on the stored value itself); nullopt when the key or the value is missing.
    template <class Read>
    auto ReadValue(std::u16string_view path, std::u16string_view name, Read read) const
        -> std::optional<decltype(read(std::declval<const RegValue&>()))> {
        // `read` runs while this lock is held, so it must not call the registry, and it must
        // return copies instead of references into the value.
        std::lock_guard lock(mutex);
        auto node = FindPath(path);
        if (!node) return std::nullopt;
        const auto* v = node->FindValue(name);
        if (!v) return std::nullopt;
        return read(v->value);
    }

    // Does the work of ParseKeyPath followed by Walk, without building the list of parts.
    std::shared_ptr<RegNode> FindPathUncached(std::u16string_view path) const {
        const size_t start = path.find_first_not_of(u'\\');
        if (start == std::u16string_view::npos) return roots[static_cast<size_t>(RegRoot::LocalMachine)];
        // When no backslash follows, find returns npos, the largest size_t, and min turns it into
        // the end of the path.
        const size_t end = std::min(path.find(u'\\', start), path.size());
        // For "HKEY_CURRENT_USER\a" the first part ends at 17 and WalkPath gets "\a", whose
        // leading backslash it skips. If the first part is no root name, the whole path is walked
        // below HKEY_LOCAL_MACHINE.
        if (auto r = ParseRootName(path.substr(start, end - start)))
            return WalkPath(roots[static_cast<size_t>(*r)], path.substr(end));
        return WalkPath(roots[static_cast<size_t>(RegRoot::LocalMachine)], path);
    }

    // Writes a key, its values and then its subkeys, so a parent comes before its children. `path`
    // is one shared stack of names, pushed and popped around each child. Children follow the
    // folded order and values the order they were set in.
    void Save(std::ostringstream& out, const RegNode* node, std::vector<std::u16string>& path, bool isRoot) const {
        // A root gets a heading only when it has values of its own; any other key gets one even
        // when empty, since otherwise it would be lost on reloading.
        if (!isRoot || !node->values.empty()) {
            out << FormatRegKey(node->root, path) << "\n";
            for (const auto& v : node->values) out << FormatRegValue(v.name, v.value.type, v.value.data) << "\n";
            out << "\n";
        }
        for (const auto& [k, child] : node->children) {
            path.push_back(child->name);
            Save(out, child.get(), path, false);
            path.pop_back();
        }
    }

    std::string SaveText() const {
        std::ostringstream out;
        out << "REGEDIT4\n\n";
        for (RegRoot r : kAllRoots) {
            std::vector<std::u16string> path;
            Save(out, roots[static_cast<size_t>(r)].get(), path, true);
        }
        return out.str();
    }

    // Returns nullopt on success and a message on failure. The text goes to a neighbouring ".tmp"
    // file that then replaces the target, so a write that fails partway leaves the previous file
    // as it was.
    std::optional<std::string> SaveFile(const std::filesystem::path& file) const {
        std::string textOut = SaveText();
        std::filesystem::path tmp = file;
        tmp += ".tmp";
        {
            // The enclosing block closes the stream before the rename; some systems, Windows among
            // them, refuse to rename a file that is open this way.
            std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
            if (!f) return "cannot write " + tmp.string();
            f << textOut;
            // Pushes out what the stream still buffers, so that the check below also sees errors
            // such as a full disk.
            f.flush();
            if (!f) return "cannot write " + tmp.string();
        }
        std::error_code ec;
        std::filesystem::rename(tmp, file, ec);
        if (ec) {
            // This reuses ec, so the rename's own error code is gone afterwards; the message does
            // not draw on it.
            std::filesystem::remove(tmp, ec);
            return "cannot replace " + file.string();
        }
        return std::nullopt;
    }
};

Registry::Registry(Kernel& kernel) : impl_(std::make_unique<Impl>(kernel)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
Registry::~Registry() = default;

// ---- Platform functions --------------------------------------------------------------

LONG Registry::OpenKey(HKEY parent, LPCWSTR subKey, PHKEY result) {
    // Clears the caller's handle before anything else can fail, so an error leaves null there, and
    // finds out early whether the address can be written.
    if (!result || !caller::Store<HKEY>(result, nullptr)) return ERROR_INVALID_PARAMETER;
    caller::StringArg path;
    if (!path.Read(subKey)) return ERROR_INVALID_PARAMETER;
    auto from = impl_->NodeOf(parent);
    if (!from) return ERROR_INVALID_HANDLE;
    std::shared_ptr<RegNode> node;
    {
        std::lock_guard lock(impl_->mutex);
        // Checked under the lock, because another thread may delete the key after NodeOf has found
        // it.
        if (from->deleted) return kErrorKeyDeleted;
        // An empty path leads back to `from`, so the caller gets a second, independent handle to
        // the same key.
        node = impl_->CachedWalkPath(from, path.view());
        if (!node) return ERROR_FILE_NOT_FOUND;
    }
    HKEY handle = impl_->NewHandle(std::move(node));
    // The caller never saw this handle, so it has to be closed here or it would stay open for
    // good.
    if (!caller::Store(result, handle)) {
        CloseKey(handle);
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

LONG Registry::CreateKey(HKEY parent, LPCWSTR subKey, PHKEY result, LPDWORD disposition) {
    if (!result || !caller::Store<HKEY>(result, nullptr)) return ERROR_INVALID_PARAMETER;
    if (disposition && !caller::Store<DWORD>(disposition, 0)) return ERROR_INVALID_PARAMETER;
    const auto path = WideArg(subKey);
    if (!path) return ERROR_INVALID_PARAMETER;
    auto from = impl_->NodeOf(parent);
    if (!from) return ERROR_INVALID_HANDLE;
    auto parts = SplitPath(*path);
    // All names are checked before the first key is made, so a bad name at the end of the path
    // does not leave the keys before it behind.
    for (const auto& p : parts)
        if (!IsWritableName(p)) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<RegNode> node;
    bool created = false;
    Fired fired;
    {
        std::lock_guard lock(impl_->mutex);
        if (from->deleted) return kErrorKeyDeleted;
        node = impl_->Ensure(from, parts, &created, fired);
    }
    impl_->Fire(fired);
    HKEY handle = impl_->NewHandle(std::move(node));
    // An existing key, or an empty path, reports REG_OPENED_EXISTING_KEY. New keys above an
    // existing last one cannot occur, so the last part alone decides.
    const DWORD how = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    if (!caller::Store(result, handle) || (disposition && !caller::Store(disposition, how))) {
        CloseKey(handle);
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

LONG Registry::QueryValue(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cbData) {
    if (reserved || (data && !cbData)) return ERROR_INVALID_PARAMETER;
    caller::StringArg valueName;
    if (!valueName.Read(name)) return ERROR_INVALID_PARAMETER;
    // Declared before the lock, so it is released after it: if this turns out to be the last
    // reference to the open key, the object is destroyed with the registry unlocked.
    auto node = impl_->BorrowNode(key);
    if (!node) return ERROR_INVALID_HANDLE;
    // Answered under the lock straight from the stored value: the guarded copies into
    // the caller's memory take no lock and never call into the kernel.
    std::lock_guard lock(impl_->mutex);
    if (node->deleted) return kErrorKeyDeleted;
    auto* v = node->FindValue(valueName.view());
    if (!v) return ERROR_FILE_NOT_FOUND;
    return AnswerValue(v->value, type, data, cbData);
}

LONG Registry::SetValue(HKEY key, LPCWSTR name, DWORD type, const BYTE* data, DWORD cbData) {
    // Null data is allowed for an empty value. A REG_DWORD has to be exactly 4 bytes, which is
    // also what GetDword insists on.
    if ((!data && cbData) || (type == REG_DWORD && cbData != 4)) return ERROR_INVALID_PARAMETER;
    caller::StringArg nameArg;
    if (!nameArg.Read(name) || !IsWritableName(nameArg.view())) return ERROR_INVALID_PARAMETER;
    const std::u16string_view valueName = nameArg.view();
    // The caller's bytes are taken a piece at a time, so that a size larger than the
    // buffer behind it fails at the buffer's end instead of allocating the whole size.
    std::vector<BYTE> bytes;
    // For 150000 bytes the pieces are 65536, 65536 and 18928. A size of 0 skips the loop and
    // stores an empty value.
    for (DWORD at = 0; at < cbData;) {
        const DWORD piece = std::min<DWORD>(cbData - at, 0x10000);
        bytes.resize(at + piece);
        if (!CeSafeCopyMemory(bytes.data() + at, data + at, piece)) return ERROR_INVALID_PARAMETER;
        at += piece;
    }
    auto node = impl_->BorrowNode(key);
    if (!node) return ERROR_INVALID_HANDLE;
    Fired fired;
    {
        std::lock_guard lock(impl_->mutex);
        if (node->deleted) return kErrorKeyDeleted;
        // Consulted after the other checks, so a call that fails for its own reasons does not use
        // up a planned failure. The value stays as it was and no watch fires.
        if (auto fault = impl_->TakeSetFault(node.get(), valueName)) return *fault;
        impl_->SetLocked(node.get(), valueName, RegValue{type, std::move(bytes)}, fired);
    }
    impl_->Fire(fired);
    return ERROR_SUCCESS;
}

LONG Registry::DeleteValue(HKEY key, LPCWSTR name) {
    const auto valueName = WideArg(name);
    if (!valueName) return ERROR_INVALID_PARAMETER;
    auto node = impl_->NodeOf(key);
    if (!node) return ERROR_INVALID_HANDLE;
    Fired fired;
    {
        std::lock_guard lock(impl_->mutex);
        if (node->deleted) return kErrorKeyDeleted;
        if (!impl_->DeleteValueLocked(node.get(), *valueName, fired)) return ERROR_FILE_NOT_FOUND;
    }
    impl_->Fire(fired);
    return ERROR_SUCCESS;
}

// Deletes the named key together with its subkeys. Handles still open on them stay valid as
// handles, but their calls then return kErrorKeyDeleted.
LONG Registry::DeleteKey(HKEY key, LPCWSTR subKey) {
    auto from = impl_->NodeOf(key);
    if (!from) return ERROR_INVALID_HANDLE;
    const auto path = WideArg(subKey);
    if (!path) return ERROR_INVALID_PARAMETER;
    auto parts = SplitPath(*path);
    if (parts.empty()) return ERROR_INVALID_PARAMETER;  // a key is deleted through its parent
    Fired fired;
    {
        std::lock_guard lock(impl_->mutex);
        if (from->deleted) return kErrorKeyDeleted;
        auto node = Impl::Walk(from, parts);
        if (!node) return ERROR_FILE_NOT_FOUND;
        impl_->DeleteKeyLocked(node.get(), fired);
    }
    impl_->Fire(fired);
    return ERROR_SUCCESS;
}

LONG Registry::EnumValue(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD reserved, LPDWORD type,
                         LPBYTE data, LPDWORD cbData) {
    if (!name || !cchName || reserved || (data && !cbData)) return ERROR_INVALID_PARAMETER;
    DWORD room = 0;
    // On entry this word is the room in characters, terminator included; on return it is the
    // length without it. The name "Key" needs room for 4 and reports 3.
    if (!caller::Load<DWORD>(cchName, room)) return ERROR_INVALID_PARAMETER;
    auto node = impl_->NodeOf(key);
    if (!node) return ERROR_INVALID_HANDLE;
    RegNode::Named v;
    {
        std::lock_guard lock(impl_->mutex);
        if (node->deleted) return kErrorKeyDeleted;
        // The index is the position in setting order. Deleting a value moves the later ones down
        // by one, so a loop that deletes as it goes should keep asking for index 0.
        if (index >= node->values.size()) return ERROR_NO_MORE_ITEMS;
        // Copied so that the caller's buffers can be filled after the lock is released.
        v = node->values[index];
    }
    if (room < v.name.size() + 1) return ERROR_MORE_DATA;
    if (!caller::CopyOut(name, v.name.c_str(), (v.name.size() + 1) * sizeof(WCHAR)) ||
        !caller::Store<DWORD>(cchName, static_cast<DWORD>(v.name.size())))
        return ERROR_INVALID_PARAMETER;
    // The name is already delivered by now, so ERROR_MORE_DATA from here concerns the data; the
    // size word then tells the room it needs.
    return AnswerValue(v.value, type, data, cbData);
}

// Any open key will do, as the whole registry is written and not just that key. The lock is held
// throughout, so the file shows one consistent state, and only a successful flush is counted.
LONG Registry::FlushKey(HKEY key) {
    auto node = impl_->NodeOf(key);
    if (!node) return ERROR_INVALID_HANDLE;
    std::lock_guard lock(impl_->mutex);
    if (node->deleted) return kErrorKeyDeleted;
    if (!impl_->backing.empty() && impl_->SaveFile(impl_->backing)) return ERROR_WRITE_FAULT;
    ++impl_->flushes;
    return ERROR_SUCCESS;
}

LONG Registry::CloseKey(HKEY key) {
    if (PredefinedRoot(key)) return ERROR_SUCCESS;
    auto handle = reinterpret_cast<HANDLE>(key);
    // The typed look-up comes first so that a handle of another kind is refused here and not
    // closed by mistake.
    if (!impl_->kernel.Lookup<RegKeyObject>(handle) || !impl_->kernel.CloseHandle(handle)) return ERROR_INVALID_HANDLE;
    return ERROR_SUCCESS;
}

HANDLE Registry::FindFirstChange(HKEY key, BOOL watchSubtree, DWORD filter) {
    constexpr DWORD kKnown = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET |
                             REG_NOTIFY_CHANGE_SECURITY;
    // At least one kind must be asked for, and no unknown bit. Notify is called only for name and
    // last-set changes, so a watch on attributes or security alone is signalled just by the
    // deletion of its key.
    if (filter == 0 || (filter & ~kKnown)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto node = impl_->NodeOf(key);
    if (!node) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    auto notification = std::make_shared<RegChangeNotification>(node, watchSubtree != FALSE, filter);
    {
        std::lock_guard lock(impl_->mutex);
        if (node->deleted) {
            SetLastError(kErrorKeyDeleted);
            return INVALID_HANDLE_VALUE;
        }
        // Registered before the handle exists, so a change made between here and the return
        // already finds the watch and signals it.
        impl_->watches.push_back(notification);
    }
    return impl_->kernel.AddHandle(notification);
}

BOOL Registry::FindNextChange(HANDLE h) {
    auto n = impl_->kernel.Lookup<RegChangeNotification>(h);
    if (!n) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Changes that arrive while the object is signalled merge into that one signal. A caller that
    // re-arms first and reads the key afterwards misses nothing; the other way round, a change in
    // between would go unnoticed.
    impl_->kernel.Modify(*n, [&] { n->signalled = false; });
    return TRUE;
}

BOOL Registry::FindCloseChange(HANDLE h) {
    if (!impl_->kernel.Lookup<RegChangeNotification>(h) || !impl_->kernel.CloseHandle(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;  // the watch list drops the expired entry at its next scan
}

// Follows one indirection: opens the active key below HKEY_LOCAL_MACHINE, reads its "Key" string,
// and opens the key which that string names, again below HKEY_LOCAL_MACHINE. The caller owns the
// returned handle and closes it. Failure gives null with the reason in the last error.
HKEY Registry::OpenDeviceKey(LPCWSTR activeKey) {
    if (!activeKey) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HKEY active = nullptr;
    LONG rc = OpenKey(HKEY_LOCAL_MACHINE, activeKey, &active);
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return nullptr;
    }
    WCHAR path[MAX_PATH];
    DWORD type = 0;
    DWORD cb = sizeof path;
    rc = QueryValue(active, u"Key", nullptr, &type, reinterpret_cast<BYTE*>(path), &cb);
    // Closed before rc is examined, so that none of the returns below can leak it.
    CloseKey(active);
    // A value of another type, or one too short to hold a single character, counts as missing. It
    // also guarantees chars is at least 1, which the index chars - 1 needs.
    if (rc == ERROR_SUCCESS && (type != REG_SZ || cb < sizeof(WCHAR))) rc = ERROR_FILE_NOT_FOUND;
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return nullptr;
    }
    const DWORD chars = cb / sizeof(WCHAR);
    // Example: "ab" stored without a terminator gives cb = 4 and chars = 2; path[1] is 'b', so
    // path[2] is set to 0. When the text fills the whole array there is no place for that.
    if (path[chars - 1] != 0) {  // stored without its terminator: it ends with the data
        if (chars == MAX_PATH) {
            SetLastError(ERROR_MORE_DATA);
            return nullptr;
        }
        path[chars] = 0;
    }
    HKEY device = nullptr;
    rc = OpenKey(HKEY_LOCAL_MACHINE, path, &device);
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return nullptr;
    }
    return device;
}

// ---- Controller API ---------------------------------------------------------------------

std::optional<RegError> Registry::LoadRegFile(const std::filesystem::path& file) {
    // Binary mode passes the bytes on unchanged, so the parser sees the line ends as they are in
    // the file.
    std::ifstream f(file, std::ios::binary);
    if (!f) return RegError{file.string(), 0, "cannot open the file"};
    std::ostringstream content;
    content << f.rdbuf();
    return LoadRegText(content.str(), file.string());
}

std::optional<RegError> Registry::LoadRegText(std::string_view textIn, const std::string& sourceName) {
    // The whole text is parsed before the tree is touched, so an error anywhere in it leaves the
    // registry unchanged.
    auto parsed = ParseRegText(textIn, sourceName);
    if (auto* err = std::get_if<RegError>(&parsed)) return *err;
    Fired fired;
    {
        // One hold of the lock covers all operations, so other threads see the registry either
        // before or after the load; the notifications follow together at the end.
        std::lock_guard lock(impl_->mutex);
        for (auto& op : std::get<std::vector<RegOp>>(parsed)) {
            auto root = impl_->roots[static_cast<size_t>(op.root)];
            switch (op.kind) {
                case RegOp::CreateKey: impl_->Ensure(root, op.path, nullptr, fired); break;
                case RegOp::DeleteKey:
                    // With an empty path Walk returns the root, which DeleteKeyLocked cannot take.
                    // A key that is not there is passed over without an error, as is a missing
                    // value further down.
                    if (auto node = Impl::Walk(root, op.path); node && node != root)
                        impl_->DeleteKeyLocked(node.get(), fired);
                    break;
                case RegOp::SetValue: {
                    // Creates the key when needed, so a value may come without an earlier
                    // CreateKey operation.
                    auto node = impl_->Ensure(root, op.path, nullptr, fired);
                    impl_->SetLocked(node.get(), op.name, RegValue{op.type, std::move(op.data)}, fired);
                    break;
                }
                case RegOp::DeleteValue:
                    if (auto node = Impl::Walk(root, op.path)) impl_->DeleteValueLocked(node.get(), op.name, fired);
                    break;
            }
        }
    }
    impl_->Fire(fired);
    return std::nullopt;
}

std::string Registry::SaveRegText() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->SaveText();
}

std::optional<std::string> Registry::SaveRegFile(const std::filesystem::path& file) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->SaveFile(file);
}

// Writes nothing yet; the next FlushKey does. An empty path turns the writing off again.
void Registry::SetBackingFile(std::filesystem::path file) {
    std::lock_guard lock(impl_->mutex);
    impl_->backing = std::move(file);
}

std::filesystem::path Registry::BackingFile() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->backing;
}

uint64_t Registry::FlushCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->flushes;
}

// Creates the key if it is missing. Planned faults are not consulted here, so a test can still
// store values on a key whose SetValue calls are set to fail.
void Registry::Set(std::u16string_view keyPath, std::u16string_view name, RegValue value) {
    Fired fired;
    {
        std::lock_guard lock(impl_->mutex);
        auto [root, parts] = impl_->ParseKeyPath(keyPath);
        auto node = impl_->Ensure(root, parts, nullptr, fired);
        impl_->SetLocked(node.get(), name, std::move(value), fired);
    }
    impl_->Fire(fired);
}

void Registry::SetDword(std::u16string_view keyPath, std::u16string_view name, DWORD value) {
    // Low byte first: 0x12345678 is stored as 78 56 34 12, the order GetDword reads back.
    Set(keyPath, name,
        RegValue{REG_DWORD,
                 {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                  static_cast<BYTE>(value >> 24)}});
}

void Registry::SetString(std::u16string_view keyPath, std::u16string_view name, std::u16string_view value) {
    // The terminator is part of the stored data: "ab" becomes 6 bytes, 61 00 62 00 00 00.
    Set(keyPath, name, RegValue{REG_SZ, Utf16Bytes(std::u16string(value) + u'\0')});
}

void Registry::SetExpandString(std::u16string_view keyPath, std::u16string_view name, std::u16string_view value) {
    Set(keyPath, name, RegValue{REG_EXPAND_SZ, Utf16Bytes(std::u16string(value) + u'\0')});
}

void Registry::SetMultiString(std::u16string_view keyPath, std::u16string_view name,
                              const std::vector<std::u16string>& value) {
    std::u16string joined;
    // Each string gets its own terminator and the list one more: {"a", "b"} becomes a, 0, b, 0, 0,
    // or 10 bytes. An empty string inside the list would look like its end to GetMultiString.
    for (const auto& s : value) joined += s + u'\0';
    joined += u'\0';
    Set(keyPath, name, RegValue{REG_MULTI_SZ, Utf16Bytes(joined)});
}

void Registry::SetBinary(std::u16string_view keyPath, std::u16string_view name, std::vector<BYTE> value) {
    Set(keyPath, name, RegValue{REG_BINARY, std::move(value)});
}

std::optional<RegValue> Registry::Get(std::u16string_view keyPath, std::u16string_view name) const {
    return impl_->ReadValue(keyPath, name, [](const RegValue& v) { return v; });
}

std::optional<DWORD> Registry::GetDword(std::u16string_view keyPath, std::u16string_view name) const {
    // The result is an optional within an optional: the outer one is empty when the key or value
    // is missing, the inner one when the type or size does not fit. The last line folds both into
    // nullopt.
    auto dword = impl_->ReadValue(keyPath, name, [](const RegValue& v) -> std::optional<DWORD> {
        if (v.type != REG_DWORD || v.data.size() != 4) return std::nullopt;
        // The top byte is widened to DWORD before the shift, because a BYTE promotes to int and
        // 0x80 << 24 does not fit into a signed one.
        return static_cast<DWORD>(v.data[0] | v.data[1] << 8 | v.data[2] << 16 | static_cast<DWORD>(v.data[3]) << 24);
    });
    return dword ? *dword : std::nullopt;
}

std::optional<std::u16string> Registry::GetString(std::u16string_view keyPath, std::u16string_view name) const {
    auto text = impl_->ReadValue(keyPath, name, [](const RegValue& v) -> std::optional<std::u16string> {
        if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) return std::nullopt;
        auto s = BytesToUtf16(v.data);
        if (!s) return std::nullopt;
        // Cuts at the first terminator, so SetString's own does not show up in the result; data
        // stored without one is returned whole.
        if (auto nul = s->find(u'\0'); nul != std::u16string::npos) s->resize(nul);
        return s;
    });
    return text ? std::move(*text) : std::nullopt;
}

std::optional<std::vector<std::u16string>> Registry::GetMultiString(std::u16string_view keyPath,
                                                                    std::u16string_view name) const {
    auto v = Get(keyPath, name);
    if (!v || v->type != REG_MULTI_SZ) return std::nullopt;
    auto s = BytesToUtf16(v->data);
    if (!s) return std::nullopt;
    std::vector<std::u16string> out;
    size_t start = 0;
    // For a, 0, b, 0, 0 the rounds start at 0, 2 and 4: they give "a", then "b", then find the
    // terminator at 4 itself and stop.
    while (start < s->size()) {
        size_t nul = s->find(u'\0', start);
        if (nul == start) break;  // the empty string that ends the list
        // A last string without a terminator runs to the end of the data and is still returned.
        out.push_back(s->substr(start, nul == std::u16string::npos ? std::u16string::npos : nul - start));
        if (nul == std::u16string::npos) break;
        start = nul + 1;
    }
    return out;
}

std::optional<std::vector<BYTE>> Registry::GetBinary(std::u16string_view keyPath, std::u16string_view name) const {
    auto v = Get(keyPath, name);
    if (!v || v->type != REG_BINARY) return std::nullopt;
    return v->data;
}

// A missing key gives 0. The count belongs to the node, so a key that was deleted and created
// again starts over.
uint64_t Registry::ValueChanges(std::u16string_view keyPath) const {
    std::lock_guard lock(impl_->mutex);
    auto node = impl_->FindPath(keyPath);
    return node ? node->valueChanges : 0;
}

// Takes no lock, so it is cheap to poll: an unchanged number means no key or value has changed
// since. Compare for equality only, as one call can move it several steps, for example by 3 when
// it creates three keys.
uint64_t Registry::ChangeGeneration() const { return impl_->generation.load(std::memory_order_acquire); }

bool Registry::KeyExists(std::u16string_view keyPath) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->FindPath(keyPath) != nullptr;
}

void Registry::CreateKeyPath(std::u16string_view keyPath) {
    Fired fired;
    {
        std::lock_guard lock(impl_->mutex);
        auto [root, parts] = impl_->ParseKeyPath(keyPath);
        impl_->Ensure(root, parts, nullptr, fired);
    }
    impl_->Fire(fired);
}

bool Registry::RemoveKey(std::u16string_view keyPath) {
    Fired fired;
    {
        std::lock_guard lock(impl_->mutex);
        auto [root, parts] = impl_->ParseKeyPath(keyPath);
        auto node = Impl::Walk(root, parts);
        // A root has no parent to be removed from, so it is refused just like a missing key.
        if (!node || node == root) return false;
        impl_->DeleteKeyLocked(node.get(), fired);
    }
    impl_->Fire(fired);
    return true;
}

bool Registry::RemoveValue(std::u16string_view keyPath, std::u16string_view name) {
    Fired fired;
    {
        std::lock_guard lock(impl_->mutex);
        auto node = impl_->FindPath(keyPath);
        if (!node || !impl_->DeleteValueLocked(node.get(), name, fired)) return false;
    }
    impl_->Fire(fired);
    return true;
}

// Names come in the order of their folded forms but in their original spelling. A missing key
// gives an empty list, the same as a key without subkeys.
std::vector<std::u16string> Registry::SubKeyNames(std::u16string_view keyPath) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::u16string> names;
    if (auto node = impl_->FindPath(keyPath))
        for (const auto& [k, child] : node->children) names.push_back(child->name);
    return names;
}

// In setting order, so a name's position here is its index for EnumValue.
std::vector<std::u16string> Registry::ValueNames(std::u16string_view keyPath) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::u16string> names;
    if (auto node = impl_->FindPath(keyPath))
        for (const auto& v : node->values) names.push_back(v.name);
    return names;
}

// Plans `count` failures for SetValue on this key, for one value or, with "*", for any. The key
// need not exist yet, because the match goes by path text and not by node.
void Registry::FailSetValue(std::u16string_view keyPath, std::u16string_view name, LONG error, int count) {
    std::lock_guard lock(impl_->mutex);
    auto [root, parts] = impl_->ParseKeyPath(keyPath);
    // Builds the path from the root's own name, so "a\b" and its full form beginning with the root
    // both give the text that FoldedPath produces for the key.
    std::u16string key = root->name;
    for (const auto& p : parts) key += u"\\" + p;
    impl_->setFaults.push_back({text::FoldCase(key), name == u"*" ? u"*" : text::FoldCase(name), error, count});
}

}  // namespace sim::ce

// ---------------------------------------------------------------------------------
// Platform functions
// ---------------------------------------------------------------------------------
namespace {
// Asks for the current system on each call and keeps no reference, so the functions below follow
// whichever system is current.
sim::ce::Registry& Reg() { return sim::ce::System::Current().registry(); }
}  // namespace

extern "C" {

// The options and the access mask are ignored: a handle opened for reading can also write.
LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult) {
    return Reg().OpenKey(hKey, lpSubKey, phkResult);
}

// Reserved word, class, options, access mask and security attributes have no effect here.
LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES,
                     PHKEY phkResult, LPDWORD lpdwDisposition) {
    return Reg().CreateKey(hKey, lpSubKey, phkResult, lpdwDisposition);
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
    return Reg().QueryValue(hKey, lpValueName, lpReserved, lpType, lpData, lpcbData);
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, CONST BYTE* lpData, DWORD cbData) {
    return Reg().SetValue(hKey, lpValueName, dwType, lpData, cbData);
}

LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) { return Reg().DeleteValue(hKey, lpValueName); }

LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) { return Reg().DeleteKey(hKey, lpSubKey); }

LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    return Reg().EnumValue(hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData, lpcbData);
}

LONG RegFlushKey(HKEY hKey) { return Reg().FlushKey(hKey); }

LONG RegCloseKey(HKEY hKey) { return Reg().CloseKey(hKey); }

// Failure is INVALID_HANDLE_VALUE and not null, with the reason in the last error, unlike the
// functions above, which return their error code.
HANDLE CeFindFirstRegChange(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter) {
    return Reg().FindFirstChange(hKey, bWatchSubtree, dwNotifyFilter);
}

BOOL CeFindNextRegChange(HANDLE hNotify) { return Reg().FindNextChange(hNotify); }

BOOL CeFindCloseRegChange(HANDLE hNotify) { return Reg().FindCloseChange(hNotify); }

HKEY OpenDeviceKey(LPCWSTR ActiveKey) { return Reg().OpenDeviceKey(ActiveKey); }

}  // extern "C"
