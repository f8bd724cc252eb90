'use strict';
// The service's books over a whole run: every batch and ticket handed out,
// every SubmitResults received (and every one the service refused), and every
// client certificate issued and presented. Unlike the call records it keeps
// no request or answer bodies, so it stays small over hours. Read it whole
// with GET /control/ledger; /control/reset empties it.

const normSerial = (s) => String(s || '').toUpperCase().replace(/^0+/, '');

class Ledger {
  constructor() { this.clear(); }

  clear() {
    this.batches = new Map();      // batch id -> batch entry (below)
    this.tickets = new Map();      // ticket (base64) -> times answered
    this.unknownBatches = [];      // SubmitResults for batch ids never handed out
    this.unknownTickets = 0;       // tickets answered that no batch handed out
    this.certificates = new Map(); // serial -> { serial, notBefore, notAfter, issuedAt, uses, firstUse, lastUse }
    this.certificateRefusals = 0;  // certificate requests answered 500 on purpose
    this.unknownCertificateUses = new Map(); // serial -> uses (certificates of the PKI, not minted here)
    this.settling = [];            // batches still holding their GetServers call record
  }

  // A GetServers answer with work; `rec` is its call record, whose status
  // (filled in when the answer is complete) tells whether the agent got it.
  issued(batchId, monId, tickets, rec) {
    this.batches.set(batchId, {
      batchId, monId, tickets, issuedAt: Date.now(), rec, submits: [], refusals: [],
    });
    for (const t of tickets) if (!this.tickets.has(t)) this.tickets.set(t, 0);
    // A minute after issue the answer has long ended: keep only its status,
    // not the whole call record.
    this.settling.push(batchId);
    while (this.settling.length > 0) {
      const old = this.batches.get(this.settling[0]);
      if (old && Date.now() - old.issuedAt < 60000) break;
      if (old) old.rec = { status: old.rec.status };
      this.settling.shift();
    }
  }

  // A SubmitResults the service processed (also one whose answer was then
  // lost on purpose: the results count as received).
  submitted(batchId, tickets, rec) {
    const b = this.batches.get(batchId);
    if (!b) this.unknownBatches.push({ batchId, at: Date.now() });
    else b.submits.push({ at: Date.now(), seq: rec.seq, action: rec.action });
    for (const t of tickets) {
      if (!this.tickets.has(t) || (b && !b.tickets.includes(t))) { this.unknownTickets++; continue; }
      this.tickets.set(t, this.tickets.get(t) + 1);
    }
  }

  // A SubmitResults the service refused without processing it (error
  // status, Connect error, dropped or hung up without processing).
  refused(batchId, rec) {
    const b = this.batches.get(batchId);
    if (b) b.refusals.push({ at: Date.now(), seq: rec.seq, action: rec.action });
  }

  certificateIssued(c) {
    this.certificates.set(normSerial(c.serial), {
      serial: normSerial(c.serial), notBefore: c.notBefore, notAfter: c.notAfter,
      issuedAt: new Date().toISOString(), uses: 0, firstUse: null, lastUse: null,
    });
  }

  certificateUsed(serial) {
    const s = normSerial(serial);
    if (!s) return;
    const c = this.certificates.get(s);
    if (!c) { this.unknownCertificateUses.set(s, (this.unknownCertificateUses.get(s) || 0) + 1); return; }
    const now = new Date().toISOString();
    c.uses++;
    if (!c.firstUse) c.firstUse = now;
    c.lastUse = now;
  }

  // The whole ledger as JSON. Each batch: whether its answer reached the
  // agent ("delivered": the GetServers call ended with status 200), its
  // processed submissions and refusals, and its tickets' answer counts.
  toJSON() {
    const batches = [...this.batches.values()].map((b) => ({
      batchId: b.batchId, monId: b.monId, issuedAt: new Date(b.issuedAt).toISOString(),
      delivered: b.rec.status === 200, getStatus: b.rec.status,
      tickets: b.tickets.length,
      answered: b.tickets.filter((t) => this.tickets.get(t) > 0).length,
      duplicates: b.tickets.reduce((n, t) => n + Math.max(0, this.tickets.get(t) - 1), 0),
      submits: b.submits.map((s) => ({ ...s, at: new Date(s.at).toISOString() })),
      refusals: b.refusals.map((s) => ({ ...s, at: new Date(s.at).toISOString() })),
    }));
    return {
      batches,
      ticketsIssued: this.tickets.size,
      ticketsAnswered: [...this.tickets.values()].filter((n) => n > 0).length,
      duplicateAnswers: [...this.tickets.values()].reduce((n, c) => n + Math.max(0, c - 1), 0),
      unknownBatches: this.unknownBatches.map((u) => ({ ...u, at: new Date(u.at).toISOString() })),
      unknownTickets: this.unknownTickets,
      certificates: [...this.certificates.values()],
      certificateRefusals: this.certificateRefusals,
      unknownCertificateUses: Object.fromEntries(this.unknownCertificateUses),
    };
  }
}

module.exports = { Ledger, normSerial };
