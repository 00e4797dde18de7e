// Completions of data-mover requests handled without a peer: a reply of the wrong kind, a reply
// for a slot that is not there, a write that never got its reply, and a late reply for a slot
// that another file holds now. None may leave a file looking complete or touch another file.
#include "transport/dm_int.h"

#include "tests/support/testsupport.h"

#include <fcntl.h>

#include <gtest/gtest.h>

namespace {

class DmComplete : public ::testing::Test {
protected:
    void SetUp() override {
        c = new dm_client;
        int rc = 0;
        c->pc = pcache_init(4, 1, &rc);
        ASSERT_NE(c->pc, nullptr);
        ASSERT_EQ(dm_msg_init(c), 0);
        for (int i = 0; i < DM_MAX_FILES; ++i)
            c->files[i].slot_index = uint16_t(i);
        f = file_io_open(dir.file("shadow").c_str(), &rc, O_RDWR | O_CREAT);
        ASSERT_NE(f, nullptr);
        c->files[3].f = f;
        c->files[3].gen = 7;
        c->files[3].client = c;
    }
    void TearDown() override {
        pcache_release_file(c->pc, f);
        file_io_close(f);
        EXPECT_EQ(c->free_msg_cnt, c->pool_size) << "every message came back";
        EXPECT_EQ(pcache_cleanup(c->pc, 1), 0);
        dm_msg_cleanup(c);
        delete c;
    }
    // A write request of slot 3 holding a page reference, as dm_rmt_write leaves it.
    xcomm_msg_t *write_request(uint32_t gen = 7) {
        pcache_entry_t *p = pcache_read_page(c->pc, f, 0);
        pcache_add_data(p, 0, 10);
        p->lock.unlock();
        xcomm_msg_t *m = dm_msg_get(c);
        dm_req_t *r = dm_req_of(m);
        r->kind = DM_REQ_WRITE;
        r->page = p;
        r->slot = 3;
        r->gen = gen;
        ++c->files[3].inflight;
        page = p;
        return m;
    }
    xcomm_msg_t *reply(uint8_t cmd, uint16_t slot, int16_t status) {
        xcomm_msg_t *rsp = xcomm_msg_new(DM_HDR_SIZE);
        dm_hdr_t h{};
        h.cmd = cmd;
        h.file_slot = slot;
        h.status = uint16_t(status);
        dm_hdr_hton(&h, xcomm_msg_data(rsp));
        rsp->hdr.type = XCOMM_MSG_RSP;
        return rsp;
    }
    void expect_page_released() {
        std::lock_guard<std::mutex> g(page->lock);
        EXPECT_EQ(page->refs, 0u);
    }

    korvane_test::TempDir dir;
    dm_client *c = nullptr;
    file_io_t *f = nullptr;
    pcache_entry_t *page = nullptr;
};

TEST_F(DmComplete, WriteRepliesAndTheirFaults) {
    struct {
        const char *what;
        uint8_t cmd;
        uint16_t slot;
        int16_t status;
        int result;
        int recorded;
    } cases[] = {
        {"success", DM_CMD_WRITE, 3, 0, 0, 0},
        {"out of space", DM_CMD_WRITE, 3, int16_t(DM_ERR_NOSPC), 0, DM_ERR_NOSPC},
        {"a reply of another command", 5, 3, 0, DM_ERR_BADMSG, DM_ERR_BADMSG},
        {"a slot out of range", DM_CMD_WRITE, 40, 0, DM_ERR_BADFILE, DM_ERR_BADFILE},
    };
    for (auto &k : cases) {
        f->recorded_error = 0;
        xcomm_msg_t *m = write_request();
        m->rmsg = reply(k.cmd, k.slot, k.status);
        m->status = XCOMM_MSG_DONE;
        EXPECT_EQ(dm_complete(c, m), k.result) << k.what;
        EXPECT_EQ(f->recorded_error.load(), k.recorded) << k.what;
        EXPECT_EQ(c->files[3].inflight.load(), 0) << k.what;
        expect_page_released();
    }
}

TEST_F(DmComplete, CancelledWriteFailsTheFile) {
    xcomm_msg_t *m = write_request();
    m->status = XCOMM_MSG_CANCELLED;
    EXPECT_EQ(dm_complete(c, m), 0);
    EXPECT_EQ(f->recorded_error.load(), XCOMM_ERR_DROPPED) << "its bytes never arrived";
    expect_page_released();
}

TEST_F(DmComplete, LateReplyOfAnEarlierOpenTouchesNoFile) {
    xcomm_msg_t *m = write_request(6); // slot 3 has been reopened since (generation 7)
    m->rmsg = reply(DM_CMD_WRITE, 3, int16_t(DM_ERR_PERM));
    m->status = XCOMM_MSG_DONE;
    ++c->files[3].inflight; // counted on the earlier open, which is gone
    EXPECT_EQ(dm_complete(c, m), 0);
    EXPECT_EQ(f->recorded_error.load(), 0);
    EXPECT_EQ(c->files[3].inflight.load(), 2) << "not taken off the current open";
    c->files[3].inflight = 0;
    expect_page_released();
}

TEST_F(DmComplete, UncollectedRequestGivesBackItsPageAndReply) {
    xcomm_msg_t *m = write_request();
    m->rmsg = reply(DM_CMD_WRITE, 3, 0);
    EXPECT_EQ(dm_msg_free(m), 0) << "as the transport's free callback at shutdown";
    expect_page_released();
    c->files[3].inflight = 0;
}

} // namespace

// A read reply that arrives before the session has its page cache (an appliance may send one
// during the configuration exchange) is taken into a message of its own: it used to reach for
// a page of the missing cache.
TEST(DmReplyAlloc, AReadReplyBeforeThePageCacheExistsIsTakenAside) {
    dm_client c;
    xcomm_hdr_t xh{};
    xh.type = XCOMM_MSG_RSP;
    dm_hdr_t h{};
    h.cmd = DM_CMD_READ;
    xcomm_msg_t *m = dm_rd_rsp_alloc(&xh, &c, &h, DM_HDR_SIZE + 100);
    ASSERT_NE(m, nullptr);
    xcomm_msg_free(m);
}
