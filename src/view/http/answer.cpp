/*
 * Builds one-line text answers, and turns an answer made piece by piece into one whose whole body
 * is held in memory.
 */
#include "view/http/answer.hpp"

Answer textAnswer(unsigned status, const std::string& line)
{
    Answer answer;
    answer.status = status;
    answer.body = line + "\n";
    return answer;
}

Answer madeWhole(Answer answer)
{
    if (!answer.make)
        return answer;
    std::vector<char> piece(static_cast<std::size_t>(answer.pieceBytes));
    for (;;) {
        std::uint64_t made = 0;
        const std::string failure = answer.make(answer.body.size(), piece.data(), made);
        if (!failure.empty())
            return textAnswer(500, failure);
        answer.body.append(piece.data(), static_cast<std::size_t>(made));
        // Stops after one piece when the length is unknown, once the known length is reached, or
        // when make yields nothing.
        if (answer.length == unknownLength || answer.body.size() >= answer.length || made == 0)
            break;
    }
    // With make cleared and length set to the body's size, the result is a plain body answer.
    answer.make = nullptr;
    answer.length = answer.body.size();
    return answer;
}
