#include "run/body.hpp"

namespace velquist::run {

using host::Handle;
using host::Ref;

namespace {

class Run {
public:
    Run(const host::Namespace& ns, const Module_state& state, host::Step& step)
        : ns_{ns}, state_{state}, s_{*state.fixed}, step_{step} {}

    void operator()();

private:
    Ref get(Handle name) const { return ns_.get(name); }
    void set(Handle name, Handle value) const { ns_.set(name, value); }
    // os.path.<function>, looked up afresh
    Ref os_path(Handle function) const { return get(s_.os).attr(s_.path).attr(function); }
    void print(Handle text) const { s_.printer.line(text); }
    void at(int line) const { step_.at(line); }

    void refuse_destination_in_source() const;
    void visit_entry() const;
    void copy_pair() const;

    const host::Namespace& ns_;
    const Module_state& state_;
    const Fixed& s_;
    host::Step& step_;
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
    at(39); refuse_destination_in_source();

    at(40); if (!os_path(s_.exists).call({get(s_.to_jpg_dir)}).truthy()) {
    at(41);     get(s_.os).attr(s_.makedirs).call({get(s_.to_jpg_dir)});
            }
    at(42); if (!os_path(s_.exists).call({get(s_.to_xml_dir)}).truthy()) {
    at(43);     get(s_.os).attr(s_.makedirs).call({get(s_.to_xml_dir)});
            }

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

void Run::copy_pair() const {
    at(66); set(s_.to_jpg_file, os_path(s_.join).call(
                {get(s_.to_jpg_dir), get(s_.filter_md5).item(get(s_.m)).add(s_.jpg)}));
    at(69); set(s_.from_xml_file, os_path(s_.join).call(
                {get(s_.from_xml_dir), get(s_.basename).add(s_.xml)}));
    at(70); set(s_.to_xml_file, os_path(s_.join).call(
                {get(s_.to_xml_dir), get(s_.filter_md5).item(get(s_.m)).add(s_.xml)}));
    // The annotation goes first: one that is missing or unreadable fails the run
    // before anything of the pair is copied.
    at(71); get(s_.shutil).attr(s_.copy).call({get(s_.from_xml_file), get(s_.to_xml_file)});
    at(67); get(s_.shutil).attr(s_.copy).call({get(s_.from_jpg_file), get(s_.to_jpg_file)});
    at(73); set(s_.rename_count, get(s_.rename_count).add(s_.one));

    at(74); Ref line = s_.rename_line.attr(s_.format);
    at(75); Ref position = get(s_.i).add(s_.one);
            Ref count = get(s_.num);
            Ref source_stem = get(s_.basename);
            Ref reference_stem = get(s_.filter_md5).item(get(s_.m));
    at(74); print(line.call({position, count, source_stem, reference_stem}));
}
// clang-format on

// The copies land in the destination directories: one that is a source directory,
// or lies inside one, would overwrite source images. Links and ".." are resolved
// before the paths are compared.
void Run::refuse_destination_in_source() const {
    auto resolved = [this](Handle directory) {
        // join(path, "") ends the path with exactly one separator, so that a prefix
        // test does not take /data/JPEGImages2 to lie inside /data/JPEGImages.
        return os_path(s_.join).call({os_path(s_.realpath).call({get(directory)}), s_.empty});
    };
    const Handle sources[] = {s_.from_jpg_dir, s_.from_xml_dir};
    const Ref source_paths[] = {resolved(sources[0]), resolved(sources[1])};
    for (Handle destination : {s_.to_jpg_dir, s_.to_xml_dir}) {
        Ref destination_path = resolved(destination);
        for (int k = 0; k < 2; ++k) {
            if (destination_path.attr(s_.startswith).call({source_paths[k]}).truthy()) {
                host::raise(PyExc_ValueError, s_.inside_source.attr(s_.format).call(
                                                  {get(destination), get(sources[k])}));
            }
        }
    }
}

}  // namespace

void body(const host::Namespace& ns, const Module_state& state, host::Step& step) {
    Run{ns, state, step}();
}

}  // namespace velquist::run
