// Attaches the pre-processing library to a decoder or encoder. The library sits above this
// one and is not linked here: it installs its factory through krv_set_vpp_factory (tests
// install a stand-in), and the loader reaches the object only through that record.
#pragma once

#include "codec/util/krv_err_help.h"
#include "codec/util/krv_result.h"

class krvIVpp;  // the pre-processing object, defined by its library

namespace ns_util {

// The one seam between this library and the pre-processing library.
struct krv_vpp_factory {
    krvIVpp* (*create)();                                   // krvCVppWrapper::Create
    void (*destroy)(krvIVpp* object);                       // through the object's slot 0
    krv_result (*init)(krvIVpp* object, const krvDecoderInitParam* params);  // Init(params, 0)
};
// Installs the factory (null removes it); returns the previous one. Not locked: installed
// before the first loader is made.
const krv_vpp_factory* krv_set_vpp_factory(const krv_vpp_factory* factory);

class krvCVppLoader {
public:
    // A loader holding an initialised object, or null with *error = vpp_load_failed (no
    // factory, no object, or Init failed; nothing stays allocated then). `params` is the
    // record given to the decoder's Init.
    static krvCVppLoader* Create(krv_result* error, const krvDecoderInitParam* params);

    virtual ~krvCVppLoader();  // destroys the held object

    // Replaces the held object by a new initialised one; keeps none on failure.
    krv_result Load(const krvDecoderInitParam* params);
    // Init(params, 0) on the held object; ok when there is none.
    krv_result Init(const krvDecoderInitParam* params);
    void Unload();
    krvIVpp* Object() const { return object_; }

private:
    krvCVppLoader() = default;
    krvIVpp* object_ = nullptr;
    const krv_vpp_factory* factory_ = nullptr;  // the one that made object_
};

}  // namespace ns_util
