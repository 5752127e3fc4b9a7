/*
 * Holds one pre-processing object made through an installed factory record. Create makes a loader
 * and loads it at once. The loader remembers the record beside the object, so re-initialising and
 * destroying go through the factory that made it, even if another one has been installed since.
 */
#include "codec/util/krv_vpp_loader.h"

#include <memory>
#include <new>

namespace ns_util {
namespace {
const krv_vpp_factory* g_factory = nullptr;
}  // namespace

const krv_vpp_factory* krv_set_vpp_factory(const krv_vpp_factory* factory) {
    const krv_vpp_factory* previous = g_factory;
    g_factory = factory;
    return previous;
}

krvCVppLoader* krvCVppLoader::Create(krv_result* error, const krvDecoderInitParam* params) {
    *error = krv_rc::ok;
    // The constructor is private; `loader` owns the object, then the caller.
    std::unique_ptr<krvCVppLoader> loader(new (std::nothrow) krvCVppLoader);
    if (loader != nullptr && loader->Load(params) == krv_rc::ok) return loader.release();
    *error = krv_rc::vpp_load_failed;
    return nullptr;
}

krvCVppLoader::~krvCVppLoader() {
    Unload();
}

krv_result krvCVppLoader::Load(const krvDecoderInitParam* params) {
    Unload();
    const krv_vpp_factory* f = g_factory;
    if (f == nullptr) return krv_rc::vpp_load_failed;
    krvIVpp* object = f->create();
    if (object == nullptr) return krv_rc::vpp_load_failed;
    // object_ and factory_ are set only after init succeeds, so a failed object is destroyed here
    // and Unload never meets it.
    if (krv_failed(f->init(object, params))) {
        f->destroy(object);
        return krv_rc::vpp_load_failed;
    }
    object_ = object;
    factory_ = f;
    return krv_rc::ok;
}

krv_result krvCVppLoader::Init(const krvDecoderInitParam* params) {
    return object_ != nullptr ? factory_->init(object_, params) : krv_rc::ok;
}

void krvCVppLoader::Unload() {
    if (object_ != nullptr) factory_->destroy(object_);
    object_ = nullptr;
}

}  // namespace ns_util
