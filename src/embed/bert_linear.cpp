#include "embed/bert_linear.h"

#include <Eigen/Core>

namespace qel::embed {

void linear_columns(const float* x, std::size_t rows, std::size_t in, const float* weight,
                    const float* bias, std::size_t out, std::size_t col_begin,
                    std::size_t col_end, float* y) {
  using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const auto width = static_cast<Eigen::Index>(col_end - col_begin);
  Eigen::Map<const RowMatrix> input(x, static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(in));
  Eigen::Map<const RowMatrix> w(weight + col_begin * in, width, static_cast<Eigen::Index>(in));
  Eigen::Map<RowMatrix, 0, Eigen::OuterStride<>> result(y + col_begin, static_cast<Eigen::Index>(rows),
                                                        width, Eigen::OuterStride<>(static_cast<Eigen::Index>(out)));
  result.noalias() = input * w.transpose();
  result.rowwise() += Eigen::Map<const Eigen::RowVectorXf>(bias + col_begin, width);
}

}  // namespace qel::embed
