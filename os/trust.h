// Code-signature trust on this platform. An image is signed by a detached CMS signature
// beside it ("<file>.p7s", DER) over the file's exact bytes; the signature is verified
// with OpenSSL against trust anchors that the caller names (PEM files of root
// certificates from the program's settings; there is no built-in key). A signer whose
// certificate restricts its extended key usage must allow code signing.
//
// It also answers whether the dynamic loader of a process is redirected, the way the
// ".local", ".manifest" and ".config" files beside an image redirect it elsewhere: by
// such files beside the image, or by LD_PRELOAD or LD_LIBRARY_PATH in the environment
// of the process that would load it.
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

namespace os::trust {

// The signature file that belongs to `path`.
std::string signature_path(const std::string& path);

// True when the regular file open as `fd` carries the signature in `signature_file`, and it
// verifies against the anchors; `signer_name` is then the simple display name of the first
// signer's certificate subject (its common name, else its organisational unit, its
// organisation or its e-mail address). The bytes hashed are those behind the descriptor,
// read from its start (its offset moves), whatever a path names by now.
bool verify_descriptor(int fd, const std::string& signature_file,
                       const std::vector<std::string>& anchor_files, std::string* signer_name);

// The same for the file at `path`, opened once, with its signature beside it.
bool verify_file(const std::string& path, const std::vector<std::string>& anchor_files,
                 std::string* signer_name);

// True when one of "<path>.local", "<path>.manifest" or "<path>.config" exists.
bool redirection_files_present(const std::string& path);

// True when the environment block (entries "NAME=value") sets LD_PRELOAD or
// LD_LIBRARY_PATH to a non-empty value.
bool environment_redirects_loader(const std::vector<std::string>& environment);

// The same for a running process, read from its initial environment. A process whose
// environment cannot be read, or reads empty, counts as redirected: nothing can be said
// for it.
bool process_redirects_loader(pid_t pid);

// The same for this process's current environment.
bool own_loader_redirected();

}  // namespace os::trust
