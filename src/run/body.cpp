#include "run/body.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

namespace velquist::run {

using host::Handle;
using host::Ref;

namespace {

// The bytes of a str as lower-case hex digits, without the codec import that
// str.encode('hex') would make.
Ref hex_digits(Handle bytes) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    host::check(PyString_AsStringAndSize(bytes.get(), &data, &size));
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (Py_ssize_t k = 0; k < size; ++k) {
        const auto byte = static_cast<unsigned char>(data[k]);
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0f];
    }
    return Ref::steal(PyString_FromStringAndSize(hex.data(), static_cast<Py_ssize_t>(hex.size())));
}

// A temporary's path as the texts name it, and as the system calls are given it.
struct Temporary_path {
    Ref path;
    Ref at;
};

class Run {
public:
    Run(const host::Namespace& ns, const Module_state& state, host::Step& step)
        : ns_{ns}, state_{state}, s_{*state.fixed}, step_{step} {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run();

    void operator()();

private:
    Ref get(Handle name) const { return ns_.get(name); }
    void set(Handle name, Handle value) const { ns_.set(name, value); }
    // os.path.<function>, looked up afresh
    Ref os_path(Handle function) const { return get(s_.os).attr(s_.path).attr(function); }
    void print(Handle text) const { s_.printer.line(text); }
    void at(int line) const { step_.at(line); }

    void refuse_destination_in_guarded() const;
    void pin_destinations();
    void confirm_pinned(Handle directory, Handle pin) const;
    Ref resolved(Handle path) const;
    Ref identity(Handle path) const;
    Ref ancestor_identities(Handle path) const;
    void visit_entry() const;
    void copy_pair() const;
    void refuse_directory(Handle name) const;
    Temporary_path temporary_path(Handle directory, Ref& directory_fd, Handle suffix) const;
    Ref held_directory(Handle path) const;

    friend class Temporary;
    friend class Earlier_entry;

    const host::Namespace& ns_;
    const Module_state& state_;
    const Fixed& s_;
    host::Step& step_;
    // (st_dev, st_ino) of to_xml_dir and to_jpg_dir as the run judged them at its start.
    Ref xml_dir_pin_;
    Ref jpg_dir_pin_;
    // Descriptors of to_xml_dir and to_jpg_dir, opened at the first temporary whose path
    // is too long, when they open.
    mutable Ref xml_dir_fd_;
    mutable Ref jpg_dir_fd_;
    // os.urandom(8) in hex digits, drawn at the run's first temporary name.
    mutable Ref token_;
};

// clang-format off: one step a line, after the line number it reports.
void Run::operator()() {
    at(29); set(s_.from_dir, get(s_.sys).attr(s_.argv).item_at(1));
    at(30); set(s_.to_dir, get(s_.sys).attr(s_.argv).item_at(2));
    at(32); set(s_.test_dir, get(s_.sys).attr(s_.argv).item_at(3));
    at(33); set(s_.train_dir, get(s_.sys).attr(s_.argv).item_at(4));

    at(35); set(s_.from_jpg_dir, os_path(s_.join).call({get(s_.from_dir), s_.jpeg_images}));
    at(36); set(s_.from_xml_dir, os_path(s_.join).call({get(s_.from_dir), s_.annotations}));
    at(37); set(s_.to_jpg_dir, os_path(s_.join).call({get(s_.to_dir), s_.jpeg_images}));
    at(38); set(s_.to_xml_dir, os_path(s_.join).call({get(s_.to_dir), s_.annotations}));
    at(39); refuse_destination_in_guarded();

    at(40); if (!os_path(s_.exists).call({get(s_.to_jpg_dir)}).truthy()) {
    at(41);     get(s_.os).attr(s_.makedirs).call({get(s_.to_jpg_dir)});
            }
    at(42); if (!os_path(s_.exists).call({get(s_.to_xml_dir)}).truthy()) {
    at(43);     get(s_.os).attr(s_.makedirs).call({get(s_.to_xml_dir)});
            }
    at(39); pin_destinations();

    at(45); set(s_.filter_md5, host::new_dict());
    at(46); get(s_.md5_filter_dir).call({get(s_.filter_md5), get(s_.test_dir)});
    at(47); get(s_.md5_filter_dir).call({get(s_.filter_md5), get(s_.train_dir)});
    at(48); print(s_.filter_total.attr(s_.format).call({host::length(get(s_.filter_md5))}));

    at(51); print(s_.run_header.add(get(s_.from_jpg_dir)));
    at(52); set(s_.from_names, get(s_.os).attr(s_.listdir).call({get(s_.from_jpg_dir)}));
    at(53); set(s_.num, host::length(get(s_.from_names)));
    at(54); set(s_.rename_count, s_.zero);

    at(56); host::Iteration positions{state_.range.call({get(s_.num)})};
    for (Ref i; (i = positions.next()); at(56)) {
        set(s_.i, i);
        visit_entry();
    }

    at(79); print(s_.rename_total.attr(s_.format).call({get(s_.rename_count)}));
}

void Run::visit_entry() const {
    at(57); set(s_.name, get(s_.from_names).item(get(s_.i)));
    at(58); {
        std::pair<Ref, Ref> parts = host::unpack_two(os_path(s_.splitext).call({get(s_.name)}));
        set(s_.basename, parts.first);
        set(s_.ext, parts.second);
    }
    at(59); set(s_.from_jpg_file, os_path(s_.join).call({get(s_.from_jpg_dir), get(s_.name)}));
    at(60); set(s_.f, state_.open.call({get(s_.from_jpg_file), s_.mode_rb}));
    at(61); set(s_.data, get(s_.f).attr(s_.read).call());
    at(62); set(s_.m, get(s_.md5).attr(s_.new_).call({get(s_.data)}).attr(s_.hexdigest).call());
    at(63); get(s_.f).attr(s_.close).call();

    at(65); if (get(s_.filter_md5).attr(s_.has_key).call({get(s_.m)}).truthy()) {
                copy_pair();
            } else {
    at(77);     print(s_.progress_line.attr(s_.format).call(
                    {get(s_.i).add(s_.one), get(s_.num), get(s_.basename)}));
            }
}

// A copy's temporary name in its destination directory. It is created exclusively
// and never through a link, and everything after the creation goes through the
// descriptor: an entry that someone else put at the name, or swapped in while the
// copy went, fails the copy or is left alone instead of being written through.
// Unless it was renamed onto its final name, what this run created there is removed
// when it goes out of scope, so that a pair whose copy fails leaves nothing behind.
class Temporary {
public:
    Temporary(const Run& run, Temporary_path path)
        : run_{run}, path_{std::move(path.path)}, at_{std::move(path.at)} {}
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary() {
        if (created_ && path_) {
            // Runs while the failure that ends the pair is pending: that failure is
            // what the run reports, whatever happens to the clean-up.
            const host::Pending_exception pending;
            try {
                remove_if_present();
            } catch (...) {
                // Nothing may leave a destructor; the temporary stays where it is.
            }
        }
    }

    // What shutil.copy leaves at a name that is new: the source's bytes, read and
    // written by shutil.copyfileobj, and the source's permission bits. It fails as
    // shutil.copy fails, with the same exception, errno and file name.
    void copy_from(Handle source) {
        const Fixed& s = run_.s_;
        refuse_named_pipe(source);
        Closing input{run_.state_.open.call({source, s.mode_rb}), s};
        Ref descriptor = create();
        Closing output{fdopen(descriptor), s};
        run_.get(s.shutil).attr(s.copyfileobj).call({input.file(), output.file()});
        output.file().attr(s.flush).call();
        set_mode(descriptor, input.file());
        output.close();
        input.close();
    }
    // The final name is replaced whole: a link there is replaced, not followed.
    void rename_to(Handle final_name) {
        run_.get(run_.s_.os).attr(run_.s_.rename).call({at_, final_name});
        path_ = Ref{};
    }

private:
    // A file object closed on the way out of a failed copy; what that close
    // raises is dropped, since the failure that ends the copy is what counts.
    class Closing {
    public:
        Closing(Ref file, const Fixed& s) : file_{std::move(file)}, s_{s} {}
        Closing(const Closing&) = delete;
        Closing& operator=(const Closing&) = delete;
        ~Closing() {
            if (file_) {
                const host::Pending_exception pending;
                try {
                    file_.attr(s_.close).call();
                } catch (...) {
                    // Closing is all that is left to do; the descriptor goes with the object.
                }
            }
        }
        Handle file() const { return file_; }
        // Raises what the close raises: delayed write errors surface here.
        void close() {
            Ref file = std::move(file_);
            file.attr(s_.close).call();
        }

    private:
        Ref file_;
        const Fixed& s_;
    };

    // shutil.copyfile's refusal of a source that is a named pipe; a source that
    // cannot be stat'ed goes on to fail at its open.
    void refuse_named_pipe(Handle source) const {
        const Fixed& s = run_.s_;
        Ref status;
        try {
            status = run_.get(s.os).attr(s.stat).call({source});
        } catch (const host::Python_error&) {
            if (PyErr_ExceptionMatches(PyExc_OSError) == 0) {
                throw;
            }
            PyErr_Clear();
            return;
        }
        if (S_ISFIFO(host::to_long(status.attr(s.st_mode)))) {
            Ref message = Ref::steal(PyNumber_Remainder(s.named_pipe.get(), source.get()));
            host::raise(run_.get(s.shutil).attr(s.special_file_error).get(), message);
        }
    }

    // os.open(path, O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW, 0600), failing as
    // open(path, "wb") would: IOError with the errno and the temporary's name.
    Ref create() {
        const Fixed& s = run_.s_;
        Ref descriptor;
        try {
            descriptor = run_.get(s.os).attr(s.open).call({at_, s.create_flags, s.create_mode});
        } catch (const host::Python_error&) {
            host::reraise_environment_error(PyExc_IOError, path_);
        }
        created_ = true;
        return descriptor;
    }

    // os.fdopen(descriptor, "wb"); the descriptor is closed when that fails.
    Ref fdopen(Handle descriptor) const {
        const Fixed& s = run_.s_;
        try {
            return run_.get(s.os).attr(s.fdopen).call({descriptor, s.mode_wb});
        } catch (...) {
            const host::Pending_exception pending;
            try {
                run_.get(s.os).attr(s.close).call({descriptor});
            } catch (...) {
                // The failure of fdopen is what counts.
            }
            throw;
        }
    }

    // shutil.copymode's result, set through the descriptor and taken from the file
    // the bytes came from; a failure names the temporary, as copymode's chmod does.
    void set_mode(Handle descriptor, Handle input) const {
        const Fixed& s = run_.s_;
        Ref status = run_.get(s.os).attr(s.fstat).call({input.attr(s.fileno).call()});
        Ref mode = Ref::steal(PyInt_FromLong(host::to_long(status.attr(s.st_mode)) & 07777));
        try {
            run_.get(s.os).attr(s.fchmod).call({descriptor, mode});
        } catch (const host::Python_error&) {
            host::reraise_environment_error(PyExc_OSError, path_);
        }
    }

    void remove_if_present() const {
        if (run_.os_path(run_.s_.lexists).call({at_}).truthy()) {
            run_.get(run_.s_.os).attr(run_.s_.remove).call({at_});
        }
    }

    const Run& run_;
    Ref path_;  // what failures name
    Ref at_;    // what the calls are given
    bool created_ = false;
};

// What stood at a pair's first final name before the pair's rename replaced it,
// kept by a hard link under a temporary name beside it. When the pair's second
// rename fails, the first is undone: the kept entry goes back to its name, or,
// where nothing stood there, the new one is removed. Nothing of the failing pair
// then stays at its final names.
class Earlier_entry {
public:
    Earlier_entry(const Run& run, Ref final_name, Temporary_path kept_path)
        : run_{run}, final_name_{std::move(final_name)}, kept_path_{std::move(kept_path.at)} {
        // A name that holds nothing, a file this user may not link, or a file
        // system without hard links keeps nothing; undoing then removes the new entry.
        // Most final names are new: asking first spares them a failing link.
        if (!run_.os_path(run_.s_.lexists).call({final_name_}).truthy()) {
            return;
        }
        try {
            run_.get(run_.s_.os).attr(run_.s_.link).call({final_name_, kept_path_});
            kept_ = true;
        } catch (const host::Python_error&) {
            if (PyErr_ExceptionMatches(PyExc_OSError) == 0) {
                throw;
            }
            PyErr_Clear();
        }
    }
    Earlier_entry(const Earlier_entry&) = delete;
    Earlier_entry& operator=(const Earlier_entry&) = delete;
    ~Earlier_entry() {
        // Runs while the failure that ends the pair is pending.
        const host::Pending_exception pending;
        try {
            if (replaced_) {
                undo();
            } else {
                drop_kept();
            }
        } catch (...) {
            // Nothing may leave a destructor; the reported failure is the rename's own.
        }
    }

    // The pair's new entry now stands at the final name.
    void replaced() { replaced_ = true; }
    // The whole pair stands at its final names: the earlier entry is let go.
    void settled() {
        replaced_ = false;
        try {
            drop_kept();
        } catch (const host::Python_error&) {
            // A kept link that cannot be removed is only a stray name; the pair is whole.
            PyErr_Clear();
        }
    }

private:
    void undo() {
        const Fixed& s = run_.s_;
        if (kept_) {
            run_.get(s.os).attr(s.rename).call({kept_path_, final_name_});
            kept_ = false;
        } else {
            run_.get(s.os).attr(s.remove).call({final_name_});
        }
    }
    void drop_kept() {
        if (kept_) {
            kept_ = false;
            run_.get(run_.s_.os).attr(run_.s_.remove).call({kept_path_});
        }
    }

    const Run& run_;
    Ref final_name_;
    Ref kept_path_;
    bool kept_ = false;
    bool replaced_ = false;
};

// The copies are written under temporary names, both before either is renamed
// onto its final name, and the first rename is undone when the second fails: a
// failure leaves nothing of the pair at its final names. The destination
// directories are confirmed before the copies and again before the renames.
void Run::copy_pair() const {
    at(66); set(s_.to_jpg_file, os_path(s_.join).call(
                {get(s_.to_jpg_dir), get(s_.filter_md5).item(get(s_.m)).add(s_.jpg)}));
            refuse_directory(get(s_.to_jpg_file));
    at(69); set(s_.from_xml_file, os_path(s_.join).call(
                {get(s_.from_xml_dir), get(s_.basename).add(s_.xml)}));
    at(70); set(s_.to_xml_file, os_path(s_.join).call(
                {get(s_.to_xml_dir), get(s_.filter_md5).item(get(s_.m)).add(s_.xml)}));
            refuse_directory(get(s_.to_xml_file));
    // The annotation goes first: one that is missing or unreadable fails the run
    // before anything of the pair is copied.
    at(71); confirm_pinned(s_.to_xml_dir, xml_dir_pin_);
    at(67); confirm_pinned(s_.to_jpg_dir, jpg_dir_pin_);
    at(71); Temporary annotation{*this, temporary_path(get(s_.to_xml_dir), xml_dir_fd_, s_.xml)};
            annotation.copy_from(get(s_.from_xml_file));
    at(67); Temporary image{*this, temporary_path(get(s_.to_jpg_dir), jpg_dir_fd_, s_.jpg)};
            image.copy_from(get(s_.from_jpg_file));
    at(71); confirm_pinned(s_.to_xml_dir, xml_dir_pin_);
    at(67); confirm_pinned(s_.to_jpg_dir, jpg_dir_pin_);
    at(71); Earlier_entry earlier_annotation{
                *this, get(s_.to_xml_file),
                temporary_path(get(s_.to_xml_dir), xml_dir_fd_, s_.kept_xml)};
            annotation.rename_to(get(s_.to_xml_file));
            earlier_annotation.replaced();
    at(67); image.rename_to(get(s_.to_jpg_file));
            earlier_annotation.settled();
    at(73); set(s_.rename_count, get(s_.rename_count).add(s_.one));

    at(74); Ref line = s_.rename_line.attr(s_.format);
    at(75); Ref position = get(s_.i).add(s_.one);
            Ref count = get(s_.num);
            Ref source_stem = get(s_.basename);
            Ref reference_stem = get(s_.filter_md5).item(get(s_.m));
    at(74); print(line.call({position, count, source_stem, reference_stem}));
}
// clang-format on

// A real directory at a final name would take the copy inside it (shutil.copy)
// or refuse the rename; a link to one is replaced like any other name.
void Run::refuse_directory(Handle name) const {
    if (os_path(s_.isdir).call({name}).truthy() && !os_path(s_.islink).call({name}).truthy()) {
        errno = EISDIR;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_IOError, name.get());
        throw host::Python_error{};
    }
}

// The destination directories as the run judges them, taken once they exist and
// judged again with the guard's own test, so that a directory swapped in before
// the pin is refused as one given at the start would be. Python 2.7's os works on
// paths only: a directory swapped later is caught by confirm_pinned, at the pairs.
void Run::pin_destinations() {
    xml_dir_pin_ = identity(get(s_.to_xml_dir));
    jpg_dir_pin_ = identity(get(s_.to_jpg_dir));
    refuse_destination_in_guarded();
}

// os.open(path, O_RDONLY|O_DIRECTORY), or an empty Ref where it does not open: its
// names are then reached by their paths alone. Opened only where a name needs it, so
// that a run holds no more descriptors than the plain copy would.
Ref Run::held_directory(Handle path) const {
    try {
        return get(s_.os).attr(s_.open).call({path, s_.directory_flags});
    } catch (const host::Python_error&) {
        if (PyErr_ExceptionMatches(PyExc_OSError) == 0) {
            throw;
        }
        PyErr_Clear();
        return Ref{};
    }
}

Run::~Run() {
    // Runs after the job, while any failure that ended it is pending.
    const host::Pending_exception pending;
    for (Ref* held : {&xml_dir_fd_, &jpg_dir_fd_}) {
        if (*held) {
            try {
                get(s_.os).attr(s_.close).call({*held});
            } catch (...) {
                // The descriptor goes with the process.
            }
        }
    }
}

// Fails the pair when directory no longer names the directory pinned at the start:
// another user who may write in DEST swapped it, and a copy or rename through the
// path would land wherever the new entry points.
void Run::confirm_pinned(Handle directory, Handle pin) const {
    Ref now = identity(get(directory));
    const bool same = now && pin ? host::check(PyObject_RichCompareBool(
                                       now.get(), pin.get(), Py_EQ)) != 0
                                 : !now && !pin;
    if (!same) {
        host::raise(PyExc_OSError,
                    s_.destination_replaced.attr(s_.format).call({get(directory)}));
    }
}

// Named by a token drawn for this run, so that no name left by an earlier run, even
// of a process with the same id, can stand where a temporary is created. The name is
// longer than the final name beside it: where its path is too long for the system
// calls and the directory is held, they reach it through the directory's descriptor
// (/proc/self/fd/N/name), so that a pair is copied wherever its final names fit.
Temporary_path Run::temporary_path(Handle directory, Ref& directory_fd, Handle suffix) const {
    if (!token_) {
        token_ = hex_digits(get(s_.os).attr(s_.urandom).call({s_.run_token_bytes}));
    }
    Ref name = s_.temporary_name.attr(s_.format).call({token_, get(s_.i), suffix});
    Ref path = os_path(s_.join).call({directory, name});
    if (PyString_Check(path.get()) && PyString_GET_SIZE(path.get()) >= PATH_MAX) {
        if (!directory_fd) {
            directory_fd = held_directory(directory);
        }
        if (directory_fd) {
            Ref at = s_.through_descriptor.attr(s_.format).call({directory_fd, name});
            return {std::move(path), std::move(at)};
        }
    }
    Ref at = Ref::borrow(path.get());
    return {std::move(path), std::move(at)};
}

// The copies land in the destination directories: one that is a source or a
// reference directory, or lies inside one, would overwrite the files the job
// reads. Paths are compared with links and ".." resolved; identities (device and
// inode) are compared as well, since a bind mount shows one directory under two
// unrelated paths.
void Run::refuse_destination_in_guarded() const {
    struct Guarded {
        Handle directory;
        Handle refusal;
        Ref path;
        Ref identity;
    };
    Guarded guarded[] = {{s_.from_jpg_dir, s_.inside_source, {}, {}},
                         {s_.from_xml_dir, s_.inside_source, {}, {}},
                         {s_.test_dir, s_.inside_reference, {}, {}},
                         {s_.train_dir, s_.inside_reference, {}, {}}};
    for (Guarded& each : guarded) {
        each.path = resolved(get(each.directory));
        each.identity = identity(get(each.directory));
    }
    for (Handle destination : {s_.to_jpg_dir, s_.to_xml_dir}) {
        Ref destination_path = resolved(get(destination));
        Ref identities =
            ancestor_identities(os_path(s_.realpath).call({get(destination)}));
        for (const Guarded& each : guarded) {
            const bool same_path =
                destination_path.attr(s_.startswith).call({each.path}).truthy();
            if (same_path ||
                (each.identity && host::check(PySequence_Contains(identities.get(),
                                                                  each.identity.get())) != 0)) {
                host::raise(PyExc_ValueError, each.refusal.attr(s_.format).call(
                                                  {get(destination), get(each.directory)}));
            }
        }
    }
}

// join(realpath(path), ""): the resolved path ending in exactly one separator, so
// that a prefix test does not take /data/JPEGImages2 to lie inside /data/JPEGImages.
// A unicode path is compared as the bytes the file system sees.
Ref Run::resolved(Handle path) const {
    Ref joined = os_path(s_.join).call({os_path(s_.realpath).call({path}), s_.empty});
    if (PyUnicode_Check(joined.get())) {
        return Ref::steal(
            PyUnicode_AsEncodedString(joined.get(), Py_FileSystemDefaultEncoding, "strict"));
    }
    return joined;
}

// (st_dev, st_ino) of what path names, or an empty Ref when it cannot be stat'ed.
Ref Run::identity(Handle path) const {
    Ref status;
    try {
        status = get(s_.os).attr(s_.stat).call({path});
    } catch (const host::Python_error&) {
        if (PyErr_ExceptionMatches(PyExc_OSError) == 0) {
            throw;
        }
        PyErr_Clear();
        return Ref{};
    }
    Ref device = status.attr(s_.st_dev);
    Ref inode = status.attr(s_.st_ino);
    return Ref::steal(PyTuple_Pack(2, device.get(), inode.get()));
}

// The identities of a resolved path and of every ancestor of it that exists.
Ref Run::ancestor_identities(Handle path) const {
    Ref identities = host::new_list();
    Ref current = Ref::borrow(path.get());
    for (;;) {
        if (Ref found = identity(current)) {
            host::check(PyList_Append(identities.get(), found.get()));
        }
        Ref parent = os_path(s_.dirname).call({current});
        if (host::check(PyObject_RichCompareBool(parent.get(), current.get(), Py_EQ)) != 0) {
            return identities;
        }
        current = std::move(parent);
    }
}

}  // namespace

void body(const host::Namespace& ns, const Module_state& state, host::Step& step) {
    Run{ns, state, step}();
}

}  // namespace velquist::run
