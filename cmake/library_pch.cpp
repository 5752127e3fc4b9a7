// The target that makes the libraries' precompiled header (cmake/library_pch.h) needs a source.
