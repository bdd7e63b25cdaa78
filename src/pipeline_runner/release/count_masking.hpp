#pragma once
// The audit of the released counts as a masking. Every relation among the count cells of the
// stage's tables, as the release shows them (the declared links and relations, the shares and
// their rounding, the crosses of person-years and children), is read as a reviewer with every
// released table would read it (audit.hpp); then, one round at a time, a count of 1 to the
// threshold that the release still gives back gets one more cell masked (or the printed figure that
// ties it), the fewest persons first, until none is. A count no masking protects holds back whole
// the tables whose shown values give it back, and the audit goes on as a reader without them would.
#include "pipeline_runner/release/audit.hpp"
#include "pipeline_runner/release/stage_tables.hpp"
#include "platform/lp/lp.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

namespace pipeline_runner {

// The declared links that hold on the stage's numbers, followed until nothing changes: a count a
// link gives back takes the smallest shown count of the link with it; with none left, the hidden
// ones are pinned (given back whatever is hidden).
void follow_links(std::vector<StageTable>& tables, std::span<const StageLink> links);

class CountMasking {
 public:
  CountMasking(std::vector<StageTable>& tables, std::span<const StageLink> links, std::span<const ScopeCross> crosses,
               std::uint64_t min_cell);

  // Masks until the audit finds no masked count of 1 to the threshold, nor a count no table shows,
  // given back; what it found, by file and record.
  std::vector<AuditedCount> run();

  // After run(): the range a reader of the release finds for a sum of the cells of the cross
  // `crosses[cross]`; none when the solver gave up. A count some released table shows is one value.
  std::optional<platform::lp::Range> range_of_cross_sum(std::size_t cross, std::span<const std::size_t> cells);
  // After run(): by cell of the cross `crosses[cross]`, whether the released counts leave it no one
  // (the sexes a table lists adding up to its whole leave none of another sex); none when the
  // solver gave no answer.
  std::optional<std::vector<bool>> empty_cross_cells(std::size_t cross);
  // After run(): by table, whether a reader of the release sees it (neither held back whole nor
  // masked for the most part).
  const std::vector<bool>& released() const { return released_; }

  // The relations the audit solves, over the count cells of every linked table numbered one after
  // another, with the cells of the crosses after them (unknowns of the audit's own).
  struct Frame {
    std::vector<std::pair<std::size_t, std::size_t>> cells;  // (table, cell) by number
    std::map<std::pair<std::size_t, std::size_t>, std::size_t> number;
    std::vector<AuditRelation> relations;
    // Per relation: the cells whose printed digits make it (a share, a mean beside its total), if
    // any. Hiding them opens the relation at the smallest cost to a reader of the tables.
    std::vector<std::vector<StageRef>> printed_by;
    std::vector<AuditDerived> derived;
    // Per derived count: the cell where the audit reports it, and the shown counts it is worked out
    // from (the first to mask with it).
    std::vector<std::size_t> derived_at;
    std::vector<std::vector<std::size_t>> derived_sources;
    // The cells of the crosses follow the tables' cells, from `first_cross` on; each cross's
    // first cell by the cross's place.
    std::size_t first_cross = 0;
    std::vector<std::size_t> cross_base;
    bool cross(std::size_t cell) const { return cell >= first_cross; }
    // Counts a released table shows only as a share of a group's size: unknown to a reader even
    // where the share shows.
    std::set<std::size_t> read_as_shares;
  };

 private:
  // A cell, or a set of printed figures, whose masking may open a count given back.
  struct Candidate {
    std::size_t level = 0;
    double cost = 0.0;             // a share costs a reader no count; a count, its persons times its places
    std::vector<StageRef> shares;  // printed figures (a share, the means beside a total), or a count
    std::size_t cell = 0;
    bool source = false;  // a count the target, or another count over its persons, is worked out from
  };
  using Count = std::pair<bool, std::size_t>;  // (derived, index)

  // The release as a reader sees it now: the tables shown, the relations and the audit's cells.
  void read_release();
  // The first count still given back that a masking may open; none when the audit settled (the
  // ranges of every count are then in `findings_`) or gave up.
  std::optional<AuditFinding> next_given_back();
  // The cells and printed figures near the target, cheapest first.
  std::vector<Candidate> candidates_near(const AuditFinding& target);
  // What to mask so that the target opens (pointing into `candidates` or `grown`); empty when
  // nothing found does.
  std::vector<const Candidate*> choose_masking(const AuditFinding& target, const std::vector<Candidate>& candidates,
                                               std::deque<Candidate>& grown);
  // Several routes pin it: one after another the cheapest figure of what holds it, until together
  // they open it (`now`: its range before).
  std::vector<const Candidate*> grown_set_that_opens(const AuditFinding& target, platform::lp::Range now,
                                                     std::deque<Candidate>& grown);
  std::vector<const Candidate*> pair_that_opens(const AuditFinding& target, const std::vector<Candidate>& candidates,
                                                platform::lp::Range now) const;
  // No masking opens the target: the tables whose shown values hold it go to review whole. False
  // when there are none left to hold back.
  bool hold_back(const AuditFinding& target);
  void mask(std::span<const Candidate* const> pick);
  std::vector<AuditedCount> report() const;

  // The places a count shows in (its twins and itself), and one that shows it in `state`.
  const std::vector<std::size_t>& places(std::size_t cell) const { return places_of_[count_of_[cell]]; }
  std::optional<std::size_t> shown_place(std::size_t cell, const std::vector<AuditCell>& state) const;
  DeclaredScreen& screen_of(std::size_t cell) const { return *tables_[frame_.cells[cell].first].screen; }
  bool fixed(std::size_t cell) const { return !frame_.cross(cell) && tables_[frame_.cells[cell].first].fixed; }

  // Whether masking `tried` together lets the target leave `range`.
  bool leaves(const AuditFinding& target, std::span<const Candidate* const> tried, platform::lp::Range range) const;
  struct Trial {
    std::vector<AuditCell> cells;
    std::vector<AuditRelation> relations;
    std::vector<std::size_t> relation_of;  // per relation kept, its place in the frame's
  };
  Trial try_masking(std::span<const Candidate* const> tried) const;
  bool maskable(const std::vector<StageRef>& printed) const;

  std::vector<StageTable>& tables_;
  std::span<const StageLink> links_;
  std::span<const ScopeCross> crosses_;
  std::uint64_t min_cell_;

  // Counts no masking protects, tables held back whole (and for which count), counts a round found
  // protected (masking more keeps them so, unless a count was pinned since).
  std::set<Count> unprotectable_;
  std::set<std::size_t> withheld_;
  std::map<Count, std::set<std::size_t>> withheld_for_;
  std::set<Count> protected_counts_;
  std::size_t pinned_ = 0;
  std::optional<Count> last_target_;
  std::map<Count, std::size_t> blind_picks_;

  // The release as the last round read it.
  std::vector<bool> released_;
  Frame frame_;
  std::vector<std::vector<std::size_t>> relations_of_;
  std::vector<std::size_t> count_of_;
  std::vector<std::vector<std::size_t>> places_of_;
  std::vector<AuditCell> cells_;
  std::vector<AuditFinding> findings_;
};

}  // namespace pipeline_runner
