// The chat view's answer splitting, run outside a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { runView } from './run_view.mjs';

function chatApp() {
  const window = runView('chat');
  const app = {};
  window.TarvenixViews.find((v) => v.id === 'chat').setup(app);
  return app;
}

// [final answer, what parseAssistantMessage makes of it: role and content of each message]
const ANSWERS = [
  ['<think>plan it</think>### Final Response: Hello', [['thinking', 'plan it'], ['assistant', 'Hello']]],
  ['steps\n### Tool Results Acknowledgment & Output Generation\n--- done',
    [['tool_trace', 'steps'], ['assistant', 'done']]],
  ['a **Output:** b **Output:** c', [['tool_trace', 'a **Output:** b'], ['assistant', 'c']]],
  ['<tool_call>{"x":1}</tool_call>', [['tool_trace', '<tool_call>{"x":1}</tool_call>']]],
  ['<tool_call>x</tool_call> then the answer', [['tool_trace', '<tool_call>x</tool_call>'], ['assistant', 'then the answer']]],
  ['', [['assistant', '*(No response generated)*']]],
  ['  \n ', [['assistant', '*(No response generated)*']]],
  [undefined, [['assistant', '*(No response generated)*']]],
  ['Hello <think>still thinking', [['thinking', 'still thinking'], ['assistant', 'Hello']]],
  ['<|channel>thought mull<channel|>Answer', [['thinking', 'mull'], ['assistant', 'Answer']]],
  ['<think>one</think>mid<think>two</think>end', [['thinking', 'one\ntwo'], ['assistant', 'midend']]],
  ['x ### Response ***\n  ok', [['tool_trace', 'x'], ['assistant', 'ok']]],
  ['Plain answer', [['assistant', 'Plain answer']]],
];

test('a final answer splits into reasoning, tool part and answer', () => {
  const app = chatApp();
  for (const [answer, want] of ANSWERS) {
    const got = app.parseAssistantMessage('b1', answer, 'Alpha');
    assert.deepEqual([...got].map((m) => [m.role, m.content]), want, JSON.stringify(answer));
    for (const m of got) {
      assert.equal(m.id, `b1_${{ thinking: 'thinking', tool_trace: 'tool_trace', assistant: 'outcome' }[m.role]}`);
      if (m.role !== 'assistant') assert.equal(m.expanded, false);
    }
  }
});

test('a header that begins a longer one loses to the longer one at the same place', () => {
  const app = chatApp();
  const cases = [
    ['t ### Tool Results Acknowledgment & Output Generation: r', 'r'],
    ['t ### Output Generation x', 'x'],
    ['t ### Final Output y', 'y'],
  ];
  for (const [text, want] of cases) assert.equal(app.splitToolAndResponse(text).response, want, text);
});

test('approval details follow the first colon and line break', () => {
  const app = chatApp();
  const withDetails = { context: 'Plan for: x:\nstep one\nstep two' };
  assert.equal(app.approvalHasDetails(withDetails), true);
  assert.equal(app.approvalDetails(withDetails), 'step one\nstep two');
  assert.equal(app.approvalHasDetails({ context: 'no colon line break: here' }), false);
});
