// The fetch shorthand of ManagedObjectContext that the rest of the program uses.
#include "store/ManagedObjectContext.h"

namespace hv {

namespace {
std::vector<ManagedObject> fetchOrThrow(ManagedObjectContext& context, const std::string& entityName,
                                        std::optional<Predicate> predicate) {
    FetchRequest request;
    request.entityName = entityName;
    request.predicate = std::move(predicate);
    HVError error;
    auto result = context.executeFetchRequest(request, &error);
    // A failed fetch is raised, not returned: callers treat the result as always valid.
    if (!result) throw ObjectStoreException(error.description);
    return std::move(*result);
}
}  // namespace

std::vector<ManagedObject> ManagedObjectContext::fetchObjectsForEntityName(const std::string& entityName) {
    return fetchOrThrow(*this, entityName, std::nullopt);
}

std::vector<ManagedObject> ManagedObjectContext::fetchObjectsForEntityName(const std::string& entityName,
                                                                           const Predicate& predicate) {
    return fetchOrThrow(*this, entityName, predicate);
}

std::vector<ManagedObject> ManagedObjectContext::fetchObjectsForEntityNameWithFormat(
    const std::string& entityName, std::string_view format, std::vector<PredicateArgument> arguments) {
    HVError error;
    auto predicate = Predicate::predicateWithFormat(format, std::move(arguments), &error);
    if (!predicate) throw ObjectStoreException(error.description);
    return fetchOrThrow(*this, entityName, std::move(predicate));
}

}  // namespace hv
