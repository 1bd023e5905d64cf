#include "module/fixed.hpp"

#include <fcntl.h>

namespace velquist {

using host::Ref;

// Names are interned so that namespace and attribute look-ups compare by identity.
Fixed::Fixed()
    :
#define VELQUIST_NAME(member, text) member{Ref::steal(PyString_InternFromString(text))},
#define VELQUIST_TEXT(member, text) member{Ref::steal(PyString_FromString(text))},
      VELQUIST_NAMES(VELQUIST_NAME) VELQUIST_TEXTS(VELQUIST_TEXT)
#undef VELQUIST_NAME
#undef VELQUIST_TEXT
      zero{Ref::steal(PyInt_FromLong(0))},
      one{Ref::steal(PyInt_FromLong(1))},
      minus_one{Ref::steal(PyInt_FromLong(-1))},
      run_token_bytes{Ref::steal(PyInt_FromLong(texts::run_token_bytes))},
      create_flags{Ref::steal(PyInt_FromLong(O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW))},
      create_mode{Ref::steal(PyInt_FromLong(0600))},
      directory_flags{Ref::steal(PyInt_FromLong(O_RDONLY | O_DIRECTORY | O_CLOEXEC))},
      jpg_args{Ref::steal(PyTuple_Pack(1, jpg.get()))} {
}

}  // namespace velquist
