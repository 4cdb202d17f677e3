/*
 * Writes a planned Fourier view by reading its map through productMap and passing it to
 * writeFourierMagnitude with the header's size and the plan's byte order.
 */
#include "products/catalogue.hpp"

#include "products/measures/fourier.hpp"

#include <utility>

ProductWrite writeFourierView(const ProductPlan& plan, std::istream& spectroscopy, std::uint64_t fileBytes,
                              std::ostream& out)
{
    // Any other plan fails before anything is read.
    if (plan.status != ProductStatus::planned || plan.request.kind != ProductKind::fourier)
        return ProductWrite::writeFailed;
    std::vector<double> map;
    if (!productMap(plan, spectroscopy, fileBytes, map))
        return ProductWrite::readFailed;
    const FourierStatus status = writeFourierMagnitude(std::move(map), plan.header.columns, plan.header.rows,
                                                       plan.order == ByteOrder::littleEndian, out);
    return status == FourierStatus::written ? ProductWrite::written : ProductWrite::writeFailed;
}
