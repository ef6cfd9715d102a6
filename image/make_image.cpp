// The image builder: puts the boot image together from a kernel image.
//
//   make_image --kernel KERNEL.elf --output IMAGE [--version TEXT]
//              --loader loader.o --script protected_mode.ld --ld LD
//              --check check-image-link [--setup setup.elf]
//   make_image --trial-link PM.elf --loader ... --script ... --ld ... --check ...
//
// The first form writes IMAGE, or, on any failure, prints one line on
// stderr, leaves no IMAGE behind and exits with status 1. The second links
// the protected-mode part around a stand-in payload and checks it, so that
// the build of the loader fails on a run-time relocation or a missing symbol.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "image/image_layout.h"

namespace fs = std::filesystem;

namespace {

struct options {
    std::map<std::string, std::string> values;
    std::string get(const std::string& name, bool required = true) const {
        auto it = values.find(name);
        if (it != values.end()) return it->second;
        if (required) throw build_error("missing option --" + name);
        return "";
    }
};

options parse(int argc, char** argv) {
    static const char* const known[] = {"kernel", "output", "version", "loader", "setup",
                                        "script", "ld", "check", "trial-link"};
    options out;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool found = false;
        for (const char* name : known)
            if (arg == std::string("--") + name) {
                if (i + 1 >= argc) throw build_error(arg + " needs a value");
                out.values[name] = argv[++i];
                found = true;
            }
        if (!found) throw build_error("unknown argument " + arg);
    }
    return out;
}

void write_file(const fs::path& path, const std::vector<u8>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    out.close();
    if (!out) throw build_error("cannot write " + path.string());
}

// Runs a program in `directory` and fails with `what` unless it exits with 0.
void run(const std::vector<std::string>& command, const fs::path& directory, const std::string& what) {
    std::vector<char*> args;
    for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) throw build_error("cannot start " + command[0]);
    if (child == 0) {
        if (chdir(directory.c_str()) == 0) execvp(args[0], args.data());
        std::fprintf(stderr, "make-image: cannot run %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) throw build_error("lost " + command[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw build_error(what);
}

// A scratch directory, removed with everything in it.
struct scratch_directory {
    fs::path path;
    explicit scratch_directory(const fs::path& parent) {
        std::string pattern = (parent / ".make-image-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw build_error("cannot create a scratch directory in " + parent.string());
        path = pattern;
    }
    ~scratch_directory() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Links pm.elf around `payload` and checks it; returns its path.
fs::path link_protected_part(const options& o, const scratch_directory& scratch, const std::vector<u8>& payload) {
    write_file(scratch.path / "payload.bin", payload);
    const fs::path pm = scratch.path / "pm.elf";
    run({o.get("ld"), "-m", "elf_i386", "-pie", "--no-dynamic-linker", "-z", "text", "-z", "noexecstack",
         "--no-warn-rwx-segments", "-nostdlib", "-T", fs::absolute(o.get("script")).string(),
         fs::absolute(o.get("loader")).string(), "-b", "binary", "payload.bin", "-b", "elf32-i386", "-o", "pm.elf"},
        scratch.path, "linking the protected-mode part failed");
    run({fs::absolute(o.get("check")).string(), pm.string()}, scratch.path,
        "the protected-mode part holds run-time relocations or undefined symbols");
    return pm;
}

fs::path parent_of(const std::string& file) {
    fs::path parent = fs::absolute(file).parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

void trial_link(const options& o) {
    const std::string target = o.get("trial-link");
    scratch_directory scratch(parent_of(target));
    const fs::path pm = link_protected_part(o, scratch, std::vector<u8>(32, 0));
    read_protected_part(elf::file(elf::read_file(pm.string()), "pm.elf"), std::vector<u8>(32, 0));
    fs::rename(pm, target);
}

void build_image(const options& o) {
    const std::string kernel_path = o.get("kernel");
    const std::string output = o.get("output");
    const kernel_image kernel = read_kernel(elf::read_file(kernel_path), kernel_path);
    const packed_payload payload = pack_payload(kernel.unpacked);

    const fs::path directory = parent_of(output);
    scratch_directory scratch(directory);
    const fs::path pm_path = link_protected_part(o, scratch, payload.bytes);
    const protected_part part = read_protected_part(elf::file(elf::read_file(pm_path.string()), "pm.elf"), payload.bytes);
    std::unique_ptr<elf::file> setup;
    if (!o.get("setup", false).empty())
        setup = std::make_unique<elf::file>(elf::read_file(o.get("setup")), o.get("setup"));
    std::string version = o.get("version", false);
    if (version.empty()) version = fs::path(kernel_path).filename().string();
    const std::vector<u8> image = assemble_image(kernel, payload, part, setup.get(), version);

    // Written beside the output and renamed over it, so a failure never
    // leaves a partial image under the output's name.
    const fs::path temporary = scratch.path / "image";
    write_file(temporary, image);
    chmod(temporary.c_str(), 0644);
    std::error_code error;
    fs::rename(temporary, output, error);
    if (error) throw build_error("cannot write " + output + ": " + error.message());
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const options o = parse(argc, argv);
        if (o.values.count("trial-link"))
            trial_link(o);
        else
            build_image(o);
        return 0;
    } catch (const build_error& e) {
        std::fprintf(stderr, "make-image: %s\n", e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make-image: %s\n", e.what());
    }
    return 1;
}
